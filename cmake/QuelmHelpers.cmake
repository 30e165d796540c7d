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
  target_precompile_headers(${name} REUSE_FROM quelm_test_pch)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  quelm_detail_register(${name} executable FALSE "")
endfunction()

# quelm_checks_sources(<files...>): adds a module's scenario checks to the check executable.
function(quelm_checks_sources)
  if(NOT QUELM_BUILD_TESTS)
    return()
  endif()
  target_sources(quelm_checks PRIVATE ${ARGN})
endfunction()

# The headers nearly every test reads, compiled once and shared by every test executable.
function(quelm_test_precompiled_headers)
  if(NOT QUELM_BUILD_TESTS)
    return()
  endif()
  add_library(quelm_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cc)
  target_link_libraries(quelm_test_pch PRIVATE quelm_support quelm_options GTest::gtest GTest::gmock)
  target_precompile_headers(quelm_test_pch PRIVATE
    <algorithm> <cstdint> <expected> <map> <optional> <set> <span> <string> <variant> <vector>
    <gtest/gtest.h> <gmock/gmock.h> <fmt/format.h> "${PROJECT_SOURCE_DIR}/quelm/support/debug.h")
endfunction()
