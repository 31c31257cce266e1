# qel_add_test_suite(<name>
#                    SOURCES <files...>
#                    [PLUGINS <plug-in targets...>]
#                    [PROGRAMS <executable targets...>]
#                    [LIBRARIES <targets...>]
#                    [DEFINITIONS <NAME=value...>]
#                    [THREADED])
#
# Builds one GoogleTest executable <name> from the listed sources (list them;
# never glob), links GoogleTest, GoogleMock and their main() plus LIBRARIES,
# and registers every TEST with CTest through gtest_discover_tests.
#
# PLUGINS and PROGRAMS name the targets the tests load or start. Each one is
# built before the suite, and its path reaches the test sources as a string
# macro named after the target: upper-cased, every character that cannot
# stand in a C identifier turned into '_', then "_PATH":
#   qel_probe            -> QEL_PROBE_PATH
#   qel_edit_diagnostics -> QEL_EDIT_DIAGNOSTICS_PATH
#   qel-harness          -> QEL_HARNESS_PATH
#
# THREADED marks a suite whose code runs threads: it carries the CTest label
# "threaded" and is the only kind of suite built in a ThreadSanitizer build
# (-DQEL_TSAN=ON), where `cmake --build <dir> --target qel_threaded_tests`
# builds the threaded suites and exactly the plug-ins and programs they load.
# Mark a suite THREADED once it passes under ThreadSanitizer.
#
# DEFINITIONS adds compile definitions. Pass everything through the arguments
# rather than calling target_*() on <name> afterwards: in a ThreadSanitizer
# build a suite that is not THREADED is not defined at all.
#
# Example:
#   qel_add_test_suite(qel_edit_tests
#     SOURCES edit_fixture.cpp edit_apply_test.cpp
#     PLUGINS qel_edit_diagnostics
#     LIBRARIES qel_edit_core qel_harness
#     THREADED)
include(GoogleTest)

if(NOT TARGET qel_threaded_tests)
  add_custom_target(qel_threaded_tests)
endif()

# Test sources compile without optimisation: the code under test keeps the
# build's level, and the test bodies (thousands of expanded assertions)
# compile in about half the time. The header and the suites share the flag,
# or the header could not serve them.
set(QEL_TEST_COMPILE_OPTIONS -O0)

# Every suite reuses one precompiled header of GoogleTest, GoogleMock,
# nlohmann's JSON and the standard library: those headers dominate the
# compile time of a test file, and parsing them once saves most of it.
if(NOT TARGET qel_test_pch)
  set(pch_main "${CMAKE_BINARY_DIR}/qel_test_pch_main.cpp")
  file(WRITE "${pch_main}" "int main() { return 0; }\n")
  add_executable(qel_test_pch EXCLUDE_FROM_ALL "${pch_main}")
  target_link_libraries(qel_test_pch PRIVATE nlohmann_json::nlohmann_json GTest::gmock GTest::gtest)
  target_compile_options(qel_test_pch PRIVATE ${QEL_TEST_COMPILE_OPTIONS})
  target_precompile_headers(qel_test_pch PRIVATE
    <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp>
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem>
    <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string>
    <string_view> <thread> <unordered_map> <variant> <vector>)
endif()

function(qel_add_test_suite name)
  cmake_parse_arguments(ARG "THREADED" ""
    "SOURCES;PLUGINS;PROGRAMS;LIBRARIES;DEFINITIONS" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "qel_add_test_suite(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "qel_add_test_suite(${name}): SOURCES is empty")
  endif()
  if(QEL_TSAN AND NOT ARG_THREADED)
    return()
  endif()

  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gmock_main GTest::gmock GTest::gtest)
  target_compile_options(${name} PRIVATE ${QEL_TEST_COMPILE_OPTIONS})
  if(TARGET qel_test_pch)
    target_precompile_headers(${name} REUSE_FROM qel_test_pch)
  endif()

  foreach(loaded IN LISTS ARG_PLUGINS ARG_PROGRAMS)
    string(TOUPPER "${loaded}" macro)
    string(MAKE_C_IDENTIFIER "${macro}_PATH" macro)
    target_compile_definitions(${name} PRIVATE "${macro}=\"$<TARGET_FILE:${loaded}>\"")
    add_dependencies(${name} ${loaded})
  endforeach()
  if(ARG_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  endif()

  # Sanitizer builds start slowly; the time-out bounds a hung test in CI.
  set(properties TIMEOUT 300)
  if(ARG_THREADED)
    list(APPEND properties LABELS threaded)
    add_dependencies(qel_threaded_tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES ${properties})
endfunction()
