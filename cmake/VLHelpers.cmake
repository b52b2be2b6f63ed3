# vl_add_tests(<library> [LIBS extra...])
# Builds <folder>/tests/*_test.cpp into one binary "<library>_tests" and registers its tests with ctest.
function(vl_add_tests lib)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(NOT VL_TESTS)
    return()
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(NOT test_sources)
    return()
  endif()
  add_executable(${lib}_tests ${test_sources})
  target_link_libraries(${lib}_tests PRIVATE ${lib} ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${lib}_tests PRIVATE
    VL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # Listing the tests starts the sanitizer binary; on a busy two-core machine that can take a while.
  gtest_discover_tests(${lib}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# Adds every direct subfolder that has a CMakeLists.txt, in name order.
function(vl_add_subfolders)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT children)
  foreach(child ${children})
    get_filename_component(dir ${child} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()
