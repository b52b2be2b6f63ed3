# vl_add_tests(<library> SOURCES tests/a_test.cpp ... [LIBS extra...])
# Builds the listed test sources into one binary "<library>_tests" and registers its tests with ctest.
function(vl_add_tests lib)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT VL_TESTS)
    return()
  endif()
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "vl_add_tests(${lib}): no SOURCES listed")
  endif()
  add_executable(${lib}_tests ${ARG_SOURCES})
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
