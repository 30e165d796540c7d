# quelm_unit_test(<name> SOURCES <files...> [LIBRARIES <targets...>])
# One unit-test executable, its tests discovered one by one for ctest.
function(quelm_unit_test name)
  if(NOT QUELM_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} quelm_options GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  quelm_detail_test_build(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  quelm_detail_register(${name} executable FALSE "")
endfunction()

# How every test executable compiles: the shared precompiled headers (the tests', or those of
# `pch_target`) and, with QUELM_UNITY_TESTS, its sources in batches of one translation unit each (the
# test sources' own code is small; most of their compile time is the project's headers and the
# templates they instantiate, which a batch pays for once).
function(quelm_detail_test_build name)
  set(pch_target quelm_test_pch)
  if(ARGC GREATER 1)
    set(pch_target ${ARGV1})
  endif()
  target_precompile_headers(${name} REUSE_FROM ${pch_target})
  if(QUELM_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()

# quelm_compile_alone(<files...>): test sources (of targets made in the calling folder) that keep a
# translation unit of their own in the batched build, because their file-local names clash with a
# sibling's.
function(quelm_compile_alone)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# quelm_discover_checks(<target>): one ctest test per check of the check executable <target>, named
# by its registered name and running that check alone, and one test, named <target>, that runs the
# whole table at once. The names come from `<target> --list` when ctest starts, so they follow the
# table without a second list here.
function(quelm_discover_checks target)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_tests.cmake")
  file(GENERATE OUTPUT "${script}" CONTENT "set(executable \"$<TARGET_FILE:${target}>\")
execute_process(COMMAND \"\${executable}\" --list OUTPUT_VARIABLE names RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(WARNING \"\${executable} --list failed (\${status}): its checks are not listed\")
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
  return()
endif()
string(REPLACE \"\\n\" \";\" names \"\${names}\")
foreach(name IN LISTS names)
  if(name)
    add_test(\"\${name}\" \"\${executable}\" \"\${name}\")
  endif()
endforeach()
add_test(${target} \"\${executable}\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# quelm_checks_sources(<files...>): adds a module's scenario checks to the check executable.
function(quelm_checks_sources)
  if(NOT QUELM_BUILD_TESTS)
    return()
  endif()
  target_sources(quelm_checks PRIVATE ${ARGN})
endfunction()

# The headers nearly every library source reads (the standard containers, fmt, the debug form with
# Boost.Describe, the logging front with spdlog), compiled once and shared by every library target and
# benchmark; and those nearly every test reads, shared by every test executable.
function(quelm_precompiled_headers)
  set(common <algorithm> <cstdint> <expected> <map> <memory> <optional> <set> <span> <string> <string_view>
             <utility> <variant> <vector> <fmt/format.h>)
  add_library(quelm_library_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cc)
  target_link_libraries(quelm_library_pch PRIVATE quelm_options fmt::fmt spdlog::spdlog TBB::tbb Boost::headers)
  target_include_directories(quelm_library_pch PRIVATE ${PROJECT_SOURCE_DIR})
  target_precompile_headers(quelm_library_pch PRIVATE ${common}
    "${PROJECT_SOURCE_DIR}/quelm/support/debug.h" "${PROJECT_SOURCE_DIR}/quelm/support/log.h")
  if(NOT QUELM_BUILD_TESTS)
    return()
  endif()
  add_library(quelm_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cc)
  target_link_libraries(quelm_test_pch PRIVATE quelm_support quelm_options GTest::gtest GTest::gmock)
  target_precompile_headers(quelm_test_pch PRIVATE ${common}
    <gtest/gtest.h> <gmock/gmock.h> "${PROJECT_SOURCE_DIR}/quelm/support/debug.h")
endfunction()
