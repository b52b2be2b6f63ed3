include(${CMAKE_CURRENT_LIST_DIR}/TestSchedule.cmake)

# The definitions of every Boost library that a target of this build links. A precompiled header that
# includes Boost headers serves only units compiled with the definitions it was built with (a mismatch
# fails the build: -Winvalid-pch with -Werror), so the targets that share one get all of them; on this
# platform they only say that Boost is linked dynamically.
set(vl_boost_definitions BOOST_ALL_NO_LIB BOOST_ATOMIC_DYN_LINK BOOST_DATE_TIME_DYN_LINK
    BOOST_FILESYSTEM_DYN_LINK BOOST_PROGRAM_OPTIONS_DYN_LINK BOOST_SYSTEM_DYN_LINK BOOST_THREAD_DYN_LINK)

# vl_test_pch: the one precompiled header that every test binary reuses: the test framework and the
# standard and Boost headers that most test units reach. Its compile options are those of the test
# binaries (an executable, so that it is built as position independent as they are, with the same
# definitions of the framework's own macros and of Boost's).
function(vl_add_test_pch)
  if(NOT VL_TESTS OR TARGET vl_test_pch)
    return()
  endif()
  add_executable(vl_test_pch ${PROJECT_SOURCE_DIR}/cmake/test_pch_anchor.cpp)
  target_link_libraries(vl_test_pch PRIVATE GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(vl_test_pch PRIVATE ${vl_boost_definitions})
  target_precompile_headers(vl_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h>
    <algorithm> <atomic> <chrono> <condition_variable> <cstring> <deque> <filesystem> <fstream>
    <functional> <list> <mutex> <optional> <random> <thread> <variant>
    <boost/asio/io_context_strand.hpp> <boost/asio/post.hpp> <boost/blank.hpp>
    <boost/date_time/posix_time/posix_time.hpp> <boost/function.hpp> <boost/make_shared.hpp>
    <boost/optional.hpp> <boost/shared_ptr.hpp> <boost/thread/lock_types.hpp> <boost/variant.hpp>)
endfunction()

# vl_share_library_pch(<folder>...)
# The static libraries defined in the given folders (and their subfolders) reuse one precompiled header:
# the standard and Boost headers that most of their units reach, parsed once instead of once per unit.
# The header is built as a static library is (position independent, with the Boost definitions), so every
# library that shares it gets the Boost definitions too; a library with other code generation options
# (OpenMP, its own visibility) fails to build with an invalid header and stays out of these folders.
function(vl_share_library_pch)
  add_library(vl_library_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/library_pch_anchor.cpp)
  target_link_libraries(vl_library_pch PRIVATE Boost::boost)
  target_compile_definitions(vl_library_pch PRIVATE ${vl_boost_definitions})
  target_precompile_headers(vl_library_pch PRIVATE
    <algorithm> <atomic> <cassert> <chrono> <compare> <concepts> <condition_variable> <cstddef> <cstdint>
    <cstdio> <cstdlib> <cstring> <deque> <exception> <filesystem> <fstream> <functional> <iosfwd>
    <iostream> <iterator> <list> <map> <memory> <mutex> <new> <optional> <ostream> <set> <sstream>
    <stdexcept> <string> <string_view> <thread> <type_traits> <typeinfo> <utility> <variant> <vector>
    <boost/blank.hpp> <boost/enable_shared_from_this.hpp> <boost/function.hpp> <boost/make_shared.hpp>
    <boost/optional.hpp> <boost/shared_ptr.hpp> <boost/smart_ptr/owner_less.hpp>
    <boost/thread/lock_types.hpp> <boost/variant/get.hpp> <boost/weak_ptr.hpp>)
  foreach(dir ${ARGN})
    vl_targets_of_type(${dir} "^STATIC_LIBRARY$" libraries)
    foreach(library ${libraries})
      target_compile_definitions(${library} PRIVATE ${vl_boost_definitions})
      target_precompile_headers(${library} REUSE_FROM vl_library_pch)
    endforeach()
  endforeach()
endfunction()

# vl_optimise_sanitizer_build(<-O1|-Og> <library>...)
# The sanitizer test build (Debug with VL_SANITIZE) compiles the listed libraries at the given level, the
# sanitizers still on: their image, detection and dictionary loops are where the face library's tests and
# probes spend most of their time, and instrumented code at -O0 runs them about twice as slowly, which
# costs a test run more than the optimisation costs the build. -O1 suits the small libraries with the
# hottest loops; -Og, which compiles almost as quickly as -O0, suits the large ones, where -O1 would
# double the compile time. Every address and undefined-behaviour check stays in place; floating point
# keeps its IEEE rules (no fast-math), and the libraries that fix their order of roundings keep
# -ffp-contract=off, so the results are those of -O0. Other builds keep their own optimisation.
function(vl_optimise_sanitizer_build level)
  if(NOT VL_SANITIZE)
    return()
  endif()
  foreach(library ${ARGN})
    target_compile_options(${library} PRIVATE $<$<CONFIG:Debug>:${level}>)
  endforeach()
endfunction()

# vl_collect_targets(<folder> <out>): every target defined in <folder> and its subfolders.
function(vl_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    vl_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# vl_targets_of_type(<folder> <type regex> <out>): the targets defined in <folder> and its subfolders
# whose TYPE matches the regular expression.
function(vl_targets_of_type dir types out)
  set(found)
  vl_collect_targets(${dir} targets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type MATCHES "${types}")
      list(APPEND found ${t})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# vl_add_tests(<library> SOURCES tests/a_test.cpp ... [LIBS extra...] [SHARDS n])
# Builds the listed test sources into one binary "<library>_tests" and registers it with ctest.
function(vl_add_tests lib)
  cmake_parse_arguments(ARG "" "SHARDS" "SOURCES;LIBS" ${ARGN})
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
  # The shared headers are parsed once for every test binary: one precompiled header costs about as
  # much to build as seven test units save, and most binaries have fewer units than that. The binaries
  # that share it get the Boost definitions it is built with. Binaries built with OpenMP define _OPENMP,
  # which the shared header was not built with; they have too few units for a header of their own to
  # pay for itself.
  if(NOT "OpenMP::OpenMP_CXX" IN_LIST ARG_LIBS)
    target_compile_definitions(${lib}_tests PRIVATE ${vl_boost_definitions})
    target_precompile_headers(${lib}_tests REUSE_FROM vl_test_pch)
  endif()
  vl_register_gtest(${lib}_tests SHARDS ${ARG_SHARDS})
endfunction()

# vl_register_gtest(<test binary> [SHARDS n])
# Registers a GoogleTest binary with ctest as n entries "<binary>" (n = 1) or "<binary>/<i>of<n>", each
# running one of gtest's shards of the binary's cases in one process. A process per case costs a
# sanitizer start-up per case and lets a two-core machine do little else; a few shards per binary keep
# the cores busy. A failing case is named in the entry's output ("[  FAILED  ] Suite.Case").
#
# A case listed for the binary in vl_long_test_cases (cmake/TestSchedule.cmake) runs as an entry of its
# own, "<binary>/<Suite.Case>", and the other entries leave it out. Entries listed in vl_test_costs, and
# the long cases, get their COST, so that a parallel ctest run starts them first.
function(vl_register_gtest target)
  cmake_parse_arguments(ARG "" "SHARDS" "" ${ARGN})
  set(shards ${VL_TEST_SHARDS})
  if(ARG_SHARDS)
    set(shards ${ARG_SHARDS})
  endif()
  set(alone)
  set(rest ${vl_long_test_cases})
  while(rest)
    list(POP_FRONT rest binary case seconds)
    if(binary STREQUAL target)
      list(APPEND alone ${case})
      add_test(NAME ${target}/${case} COMMAND ${target} --gtest_color=no --gtest_filter=${case}
               WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      # A filter that selects nothing passes in gtest; here it fails, so that a renamed case is not lost.
      set_tests_properties(${target}/${case} PROPERTIES COST ${seconds}
                           FAIL_REGULAR_EXPRESSION "\\[  PASSED  \\] 0 tests")
    endif()
  endwhile()
  set(filter)
  if(alone)
    list(JOIN alone ":" filter)
    set(filter --gtest_filter=-${filter})
  endif()
  set(names)
  if(shards LESS_EQUAL 1)
    add_test(NAME ${target} COMMAND ${target} --gtest_color=no ${filter}
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set(names ${target})
  else()
    math(EXPR last "${shards} - 1")
    foreach(i RANGE ${last})
      math(EXPR number "${i} + 1")
      set(name ${target}/${number}of${shards})
      add_test(NAME ${name} COMMAND ${target} --gtest_color=no ${filter}
               WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      set_tests_properties(${name} PROPERTIES
                           ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}")
      list(APPEND names ${name})
    endforeach()
  endif()
  vl_apply_test_costs(${names})
endfunction()

# vl_apply_test_costs([entries...])
# Sets the COST that vl_test_costs (cmake/TestSchedule.cmake) gives each of the listed ctest entries of
# the current folder; with no arguments, of every listed entry that the current folder defines.
# The tests of `lib` (each shard, when the tests are sharded) read the generator's model folders, which
# the facegen_models fixture of tools/facegen makes; FACEGEN_MODELS names the folder.
function(vl_tests_use_models lib)
  set(models_dir ${PROJECT_BINARY_DIR}/tools/facegen/models)
  if(VL_TEST_SHARDS LESS_EQUAL 1)
    set_tests_properties(${lib}_tests PROPERTIES
      FIXTURES_REQUIRED facegen_models ENVIRONMENT "FACEGEN_MODELS=${models_dir}")
  else()
    math(EXPR last "${VL_TEST_SHARDS} - 1")
    foreach(i RANGE ${last})
      math(EXPR number "${i} + 1")
      set_tests_properties(${lib}_tests/${number}of${VL_TEST_SHARDS} PROPERTIES
        FIXTURES_REQUIRED facegen_models
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${VL_TEST_SHARDS};GTEST_SHARD_INDEX=${i};FACEGEN_MODELS=${models_dir}")
    endforeach()
  endif()
endfunction()

function(vl_apply_test_costs)
  set(rest ${vl_test_costs})
  while(rest)
    list(POP_FRONT rest name seconds)
    if(ARGN AND NOT name IN_LIST ARGN)
      continue()
    endif()
    if(TEST ${name})
      set_tests_properties(${name} PROPERTIES COST ${seconds})
    endif()
  endwhile()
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
