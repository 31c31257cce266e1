# qel_add_test_suite(<name>
#                    SOURCES <files...>
#                    [PLUGINS <plug-in targets...>]
#                    [PROGRAMS <executable targets...>]
#                    [LIBRARIES <targets...>]
#                    [DEFINITIONS <NAME=value...>]
#                    [SHARDS <count>]
#                    [HEAVY_PEERS <gtest filter>]
#                    [THREADED]
#                    [LONG])
#
# Builds one GoogleTest executable <name> from the listed sources (list them;
# never glob), links GoogleTest, GoogleMock and their main() plus LIBRARIES,
# and registers it with CTest as one test per shard: each shard is one run of
# the binary over its share of the tests (GoogleTest's own sharding), so the
# tests of a suite share a process and must not depend on running alone. A
# shard that fails shows GoogleTest's output, which names every failed test;
# `<name> --gtest_filter=...` reruns one. SHARDS defaults to one shard per
# four source files.
#
# PLUGINS and PROGRAMS name the targets the tests load or start. Each one is
# built before the suite, and its path reaches the test sources as a macro
# named after the target: upper-cased, every character that cannot stand in
# a C identifier turned into '_', then "_PATH":
#   qel_probe            -> QEL_PROBE_PATH
#   qel_edit_diagnostics -> QEL_EDIT_DIAGNOSTICS_PATH
#   qel-harness          -> QEL_HARNESS_PATH
# The macro is a `const char*` (not a string literal): the path is found at
# run time, relative to the suite's own program (base/testing/built_path.hpp),
# so that a suite compiled in one build tree and linked in another loads the
# plug-ins of the tree it was linked in.
#
# -DQEL_TEST_OBJECTS_FROM=<build dir> (the test command's sanitizer builds):
# a suite that tree compiled too (it writes the list of each suite's objects
# to <build dir>/test-objects/<name>) links that tree's objects instead of
# compiling its sources again. Only the test bodies are shared: they then run
# uninstrumented, as they already run without the undefined-behaviour checks
# there, while every library, plug-in and program they reach is built,
# instrumented, in this tree. A test that must know which sanitizer runs asks
# the running program (base/testing/sanitizer_runtime.hpp). Under
# ThreadSanitizer only the suites that reach their code through a plug-in's
# entry share their bodies: a suite that drives a library from threads of
# its own orders that library's accesses with atomics of its own, which
# ThreadSanitizer does not see in an uninstrumented body, and then reports
# the ordered accesses as races. The other tree's objects must be built first; a suite that tree
# does not have compiles here.
#
# THREADED marks a suite whose code runs threads: it carries the CTest label
# "threaded" and is the only kind of suite built in a ThreadSanitizer build
# (-DQEL_TSAN=ON), where `cmake --build <dir> --target qel_threaded_tests`
# builds the threaded suites and exactly the plug-ins and programs they load.
# Mark a suite THREADED once it passes under ThreadSanitizer.
#
# With -DQEL_SUITES=plugins only suites with PLUGINS are defined (the test
# command's optimised build; every suite runs in its sanitizer build), with
# -DQEL_SUITES=none none are.
#
# HEAVY_PEERS names, as a GoogleTest filter (`Everything*:MemoryServer.*`),
# the tests of the suite that start a heavy outside program: they run as one
# CTest test of their own, <name>/peers, which holds the heavy peers' lock
# (QEL_HEAVY_PEER_LOCK), and the shards run the rest beside anything else.
# A lock held by the whole suite would make its light tests wait for, and
# hold up, every other heavy peer of the test run.
#
# LONG marks a suite that runs for a minute or more. CTest starts the tests
# it has timed before slowest first, but a fresh build tree has timed none
# and starts them in the order they were defined: a LONG suite starts ahead
# of the others there, so that it does not run alone at the end.
#
# DEFINITIONS adds compile definitions. Pass everything through the arguments
# rather than calling target_*() on <name> afterwards: a suite is not defined
# at all in a build that leaves it out.
#
# Example:
#   qel_add_test_suite(qel_edit_tests
#     SOURCES edit_fixture.cpp edit_apply_test.cpp
#     PLUGINS qel_edit_diagnostics
#     LIBRARIES qel_edit_core qel_harness
#     THREADED)
#
# qel_add_benchmark(<name>
#                   SOURCES <files...>
#                   SMOKE <arguments...>
#                   [FULL <arguments...>]
#                   [PLUGINS <plug-in targets...>]
#                   [PROGRAMS <executable targets...>]
#                   [LIBRARIES <targets...>]
#                   [DEFINITIONS <NAME=value...>]
#                   [TIMEOUT <seconds>]
#                   [SKIP_RETURN_CODE <code>]
#                   [LONG])
#
# Builds the benchmark executable <name> in a build with -DQEL_BENCHMARKS=ON
# and registers its run as the CTest test <name>_run, labelled "benchmark".
# PLUGINS, PROGRAMS, LIBRARIES and DEFINITIONS work as for a suite: each
# loaded target is built first and its path reaches the sources as
# <TARGET>_PATH. The test command runs the benchmark once with the SMOKE
# arguments, its smallest size, to show it still works; its figures mean
# nothing on a busy machine. scripts/bench.sh configures with
# -DQEL_BENCHMARK_FULL=ON, which runs it with the FULL arguments instead (the
# SMOKE ones when it has no larger size), and runs every benchmark alone,
# printing its figures. TIMEOUT defaults to 300 seconds. SKIP_RETURN_CODE:
# the code with which the benchmark says it could not run here. LONG: as
# for a suite.
#
#   qel_add_benchmark(qel_goal_bench
#     SOURCES bench/goal_bench.cpp
#     PLUGINS qel_goal
#     LIBRARIES qel_harness
#     SMOKE 100 10 1
#     FULL 1000 100 3)
#
# qel_add_fuzz_target(<name>
#                     SOURCES <files...>
#                     CORPUS <directory>
#                     [LIBRARIES <targets...>]
#                     [OPTIONS <libFuzzer options...>])
#
# Builds a libFuzzer target (a source defining LLVMFuzzerTestOneInput) in a
# sanitizer build made with clang (-DQEL_SANITIZE=ON) and in a fuzzing build
# (-DQEL_FUZZ=ON), and nowhere else. In the sanitizer build CTest replays
# every input of the committed CORPUS once (test <name>_replay, a second or
# so); scripts/fuzz.sh runs the timed search by hand, with OPTIONS (for
# example -max_len=8192), and adds the inputs it finds to CORPUS, minimised.
#
#   qel_add_fuzz_target(qel_ai_fuzz_request
#     SOURCES fuzz/fuzz_request.cpp
#     CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus
#     LIBRARIES qel_ai
#     OPTIONS -max_len=8192)
if(NOT TARGET qel_threaded_tests)
  add_custom_target(qel_threaded_tests)
endif()
if(NOT TARGET qel_benchmarks)
  add_custom_target(qel_benchmarks)
endif()
if(NOT TARGET qel_fuzz_targets)
  add_custom_target(qel_fuzz_targets)
endif()

# Test sources compile without optimisation: the code under test keeps the
# build's level, and the test bodies (thousands of expanded assertions)
# compile in about half the time. In the AddressSanitizer build they carry
# AddressSanitizer but not the undefined-behaviour checks, which would cost
# their compile another third: the libraries and plug-ins the tests reach
# carry both. In the sanitizer builds they carry no debug information: a
# report names the test's own frames by function, and the line tables of the
# thousands of expanded assertions cost their compile an eighth; the code
# under test keeps its line tables. The header and the suites share the
# flags, or the header could not serve them.
set(QEL_TEST_COMPILE_OPTIONS -O0)
if(QEL_SANITIZE)
  list(APPEND QEL_TEST_COMPILE_OPTIONS -fno-sanitize=undefined)
endif()
if(QEL_SANITIZE OR QEL_TSAN)
  list(APPEND QEL_TEST_COMPILE_OPTIONS -g0)
endif()

# Every suite reuses one precompiled header of GoogleTest, GoogleMock,
# nlohmann's JSON and the standard library: those headers dominate the
# compile time of a test file, and parsing them once saves most of it.
if(NOT TARGET qel_test_pch AND NOT QEL_SUITES STREQUAL "none")
  qel_program_pch_carrier(qel_test_pch
    LIBRARIES GTest::gmock GTest::gtest
    OPTIONS ${QEL_TEST_COMPILE_OPTIONS}
    HEADERS <gmock/gmock.h> <gtest/gtest.h>
            ${CMAKE_CURRENT_LIST_DIR}/precompiled/test_templates.hpp)
endif()

# Every benchmark reuses one precompiled header of nlohmann's JSON and the
# standard library, at the build's own optimisation level: parsing those
# headers is most of a benchmark file's compile time.
if(NOT TARGET qel_bench_pch AND QEL_BENCHMARKS)
  qel_program_pch_carrier(qel_bench_pch)
endif()

set(QEL_TEST_OBJECTS_FROM "" CACHE PATH
  "A build tree whose compiled suites this one links instead of compiling them")

# The cost CTest gives a LONG test it has not timed: above any test's seconds.
set(QEL_LONG_TEST_COST 1000)
# The CTest lock of the tests that start a heavy outside program (the code
# indexer, an MCP server on Node.js): on a busy machine two of them at once
# overran the programs' own time limits, so they never run beside each other.
set(QEL_HEAVY_PEER_LOCK heavy_peer)

# Builds each loaded target before <target> and hands its path to the
# sources as <TARGET>_PATH, the one naming rule of suites and benchmarks:
# the path relative to <target>'s own folder, joined with it at run time
# (qel_built_path, in base's test support, which comes with the link).
function(qel_pass_loaded_paths target)
  target_link_libraries(${target} PRIVATE qel_test_support)
  foreach(loaded IN LISTS ARGN)
    string(TOUPPER "${loaded}" macro)
    string(MAKE_C_IDENTIFIER "${macro}_PATH" macro)
    set(relative "$<PATH:RELATIVE_PATH,$<TARGET_FILE:${loaded}>,$<TARGET_FILE_DIR:${target}>>")
    target_compile_definitions(${target} PRIVATE
      "${macro}=::qel_built_path(\"${relative}\")")
    add_dependencies(${target} ${loaded})
  endforeach()
endfunction()

function(qel_add_test_suite name)
  cmake_parse_arguments(ARG "THREADED;LONG" "SHARDS;HEAVY_PEERS"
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
  if(QEL_SUITES STREQUAL "none" OR (QEL_SUITES STREQUAL "plugins" AND NOT ARG_PLUGINS))
    # A list left by an earlier configure that defined the suite would hand
    # a tree that links these objects the bodies of that build, since grown
    # stale.
    file(REMOVE ${CMAKE_BINARY_DIR}/test-objects/${name})
    return()
  endif()

  set(compiled_elsewhere ${QEL_TEST_OBJECTS_FROM}/test-objects/${name})
  if(QEL_TEST_OBJECTS_FROM AND EXISTS ${compiled_elsewhere} AND (ARG_PLUGINS OR NOT QEL_TSAN))
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${compiled_elsewhere})
    file(STRINGS ${compiled_elsewhere} objects)
    foreach(object IN LISTS objects)
      if(NOT EXISTS ${object})
        message(FATAL_ERROR "QEL_TEST_OBJECTS_FROM: ${object} is not built")
      endif()
    endforeach()
    add_executable(${name} ${objects})
  else()
    add_executable(${name} ${ARG_SOURCES})
    if(TARGET qel_test_pch)
      target_precompile_headers(${name} REUSE_FROM qel_test_pch)
    endif()
  endif()
  # The list of the suite's objects, for a tree that links them.
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/test-objects/${name}
    CONTENT "$<JOIN:$<TARGET_OBJECTS:${name}>,\n>\n")
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} qel_base_headers GTest::gmock_main GTest::gmock GTest::gtest)
  target_compile_options(${name} PRIVATE ${QEL_TEST_COMPILE_OPTIONS})

  qel_pass_loaded_paths(${name} ${ARG_PLUGINS} ${ARG_PROGRAMS})
  if(ARG_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  endif()

  set(shards ${ARG_SHARDS})
  if(NOT shards)
    list(LENGTH ARG_SOURCES count)
    math(EXPR shards "(${count} + 3) / 4")
  endif()
  # A time-out per shard bounds a hung test; a shard runs many tests, slowly
  # under the sanitizers on a busy machine.
  set(properties TIMEOUT 900)
  if(ARG_LONG)
    list(APPEND properties COST ${QEL_LONG_TEST_COST})
  endif()
  if(ARG_THREADED)
    list(APPEND properties LABELS threaded)
    add_dependencies(qel_threaded_tests ${name})
  endif()
  set(light_filter)
  if(ARG_HEAVY_PEERS)
    add_test(NAME ${name}/peers COMMAND ${name} --gtest_filter=${ARG_HEAVY_PEERS})
    set_tests_properties(${name}/peers PROPERTIES ${properties}
      RESOURCE_LOCK ${QEL_HEAVY_PEER_LOCK})
    # After GoogleTest's '-', every pattern of the filter excludes.
    set(light_filter --gtest_filter=-${ARG_HEAVY_PEERS})
  endif()
  if(shards EQUAL 1)
    add_test(NAME ${name} COMMAND ${name} ${light_filter})
    set_tests_properties(${name} PROPERTIES ${properties})
  else()
    math(EXPR last "${shards} - 1")
    foreach(index RANGE ${last})
      add_test(NAME ${name}/${index} COMMAND ${name} ${light_filter})
      set_tests_properties(${name}/${index} PROPERTIES ${properties}
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}")
    endforeach()
  endif()
endfunction()

function(qel_add_benchmark name)
  cmake_parse_arguments(ARG "LONG" "TIMEOUT;SKIP_RETURN_CODE"
    "SOURCES;SMOKE;FULL;PLUGINS;PROGRAMS;LIBRARIES;DEFINITIONS" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "qel_add_benchmark(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ARG_SOURCES OR NOT ARG_SMOKE)
    message(FATAL_ERROR "qel_add_benchmark(${name}): SOURCES and SMOKE are required")
  endif()
  if(NOT QEL_BENCHMARKS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} nlohmann_json::nlohmann_json qel_base_headers)
  target_precompile_headers(${name} REUSE_FROM qel_bench_pch)
  qel_pass_loaded_paths(${name} ${ARG_PLUGINS} ${ARG_PROGRAMS})
  if(ARG_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  endif()
  add_dependencies(qel_benchmarks ${name})

  set(arguments ${ARG_SMOKE})
  if(QEL_BENCHMARK_FULL AND ARG_FULL)
    set(arguments ${ARG_FULL})
  endif()
  add_test(NAME ${name}_run COMMAND ${name} ${arguments})
  set(timeout 300)
  if(ARG_TIMEOUT)
    set(timeout ${ARG_TIMEOUT})
  endif()
  set_tests_properties(${name}_run PROPERTIES LABELS benchmark TIMEOUT ${timeout})
  if(ARG_LONG)
    set_tests_properties(${name}_run PROPERTIES COST ${QEL_LONG_TEST_COST})
  endif()
  if(DEFINED ARG_SKIP_RETURN_CODE)
    set_tests_properties(${name}_run PROPERTIES SKIP_RETURN_CODE ${ARG_SKIP_RETURN_CODE})
  endif()
endfunction()

function(qel_add_fuzz_target name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBRARIES;OPTIONS" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "qel_add_fuzz_target(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ARG_SOURCES OR NOT ARG_CORPUS)
    message(FATAL_ERROR "qel_add_fuzz_target(${name}): SOURCES and CORPUS are required")
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT (QEL_SANITIZE OR QEL_FUZZ))
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(qel_fuzz_targets ${name})
  add_test(NAME ${name}_replay COMMAND ${name} -runs=0 ${ARG_CORPUS})
  set_tests_properties(${name}_replay PROPERTIES LABELS fuzz TIMEOUT 300)
  # What scripts/fuzz.sh reads: the program, its corpus, its options.
  string(REPLACE ";" " " options "${ARG_OPTIONS}")
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/fuzz-targets/${name}"
    CONTENT "$<TARGET_FILE:${name}>\n${ARG_CORPUS}\n${options}\n")
endfunction()
