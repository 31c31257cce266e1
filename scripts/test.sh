#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the deliverables, the
# harness and the suites that load plug-ins in an optimised build (with one
# smoke run of each benchmark), every suite and a replay of the committed
# fuzz corpora under AddressSanitizer and UndefinedBehaviorSanitizer, and the
# threaded suites (and the plug-ins they load) under ThreadSanitizer. Ends
# with one count over every stage. The benchmarks' figures and the timed fuzz
# search are run by hand: scripts/bench.sh, scripts/fuzz.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
# Builds and tests allocate in huge pages (scripts/huge-pages.sh).
source "$root/scripts/huge-pages.sh"
# MCP adapter: the pinned npm peers (MCP servers, client SDK) its tests and
# benchmark start, installed with npm ci into the build tree.
"$root/scripts/install-mcp-peers.sh" "$root/build/mcp-peers"
# Code-graph bridge: the pinned code-indexing program its tests and benchmark
# run, installed from the committed lockfile into the build tree.
"$root/scripts/install-codegraph-peer.sh" "$root/build/codegraph-peer"
# Many tests wait on children, sockets and time-outs: on a small machine more
# runs than cores keep the cores busy. Past six at once they only contend for
# the memory system (page faults cost the most there): on eight cores each
# stage took about a fifth longer, and a third more CPU time, with 24 runs at
# once than with 8. So: six, or one per core where there are more.
test_jobs=$(nproc)
if [ "$test_jobs" -lt 6 ]; then
  test_jobs=6
fi
summary=$(mktemp)
times_file=$(mktemp)
trap 'rm -f "$summary" "$times_file"' EXIT

# Each stage reports its wall time and the CPU time (user and system) of
# everything it ran: on a busy machine the second is the one to compare.
# `times` runs in this shell, not in a command substitution's subshell,
# whose children would be only awk.
read_cpu() {
  times >"$times_file"
  cpu=$(awk 'NR == 2 { for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); s += t[1] * 60 + t[2] } printf "%d", s }' "$times_file")
}
stage() {
  echo "== $1"
  SECONDS=0
  read_cpu
  stage_cpu=$cpu
}
stage_done() {
  read_cpu
  echo "== $1: ${SECONDS}s wall, $((cpu - stage_cpu))s CPU"
}

# CTest starts the tests it has timed before, slowest first; a fresh build
# tree knows none and starts them in the order they were defined, so a slow
# test defined late, or one that mostly waits, holds its stage up at the end.
# A tree without timed runs of its own starts from scripts/test-costs.txt,
# which CTest reads as such: the seconds of each test on two cores, in the
# AddressSanitizer tree where it runs there and in the optimised tree
# otherwise (the trees take much the same proportions). A test it does not
# name starts last; a test it names wrongly only starts early or late.
seed_test_costs() {
  local own="$1/Testing/Temporary/CTestCostData.txt"
  if [ ! -f "$own" ]; then
    mkdir -p "$(dirname "$own")"
    cp "$root/scripts/test-costs.txt" "$own"
  fi
}

stage "build (optimised: deliverables, harness, suites that load plug-ins, benchmarks)"
"$root/scripts/build.sh" "$root/build" -DQEL_SUITES=plugins
stage_done build
stage "test (optimised)"
seed_test_costs "$root/build"
ctest --test-dir "$root/build" --output-on-failure -j "$test_jobs" | tee -a "$summary"
stage_done "test (optimised)"

# Code mode's engine programs carry no sanitizer and are the same in every
# tree: the sanitizer trees embed the optimised tree's.
engines_from=(-DQEL_CODEMODE_ENGINES_FROM="$root/build")
# The AddressSanitizer tree links the test bodies of the suites the optimised
# tree compiled (cmake/QelTestSuite.cmake), with its own instrumented
# libraries, plug-ins and programs; the ThreadSanitizer tree compiles its own,
# since code it does not see synchronise would be reported as racing.

stage "build with AddressSanitizer and UndefinedBehaviorSanitizer (every suite, fuzz targets)"
"$root/scripts/build.sh" "$root/build-asan" -DQEL_SANITIZE=ON -DQEL_BENCHMARKS=OFF "${engines_from[@]}" \
  -DQEL_TEST_OBJECTS_FROM="$root/build"
stage_done "build (sanitizers)"
stage "test with AddressSanitizer and UndefinedBehaviorSanitizer"
seed_test_costs "$root/build-asan"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$root/build-asan" --output-on-failure -j "$test_jobs" | tee -a "$summary"
stage_done "test (sanitizers)"

stage "build the threaded suites with ThreadSanitizer"
"$root/scripts/build.sh" "$root/build-tsan" -DQEL_TSAN=ON -DQEL_BENCHMARKS=OFF "${engines_from[@]}" \
  --target qel_threaded_tests
stage_done "build (ThreadSanitizer)"
stage "test the threaded suites with ThreadSanitizer"
seed_test_costs "$root/build-tsan"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir "$root/build-tsan" --output-on-failure -j "$test_jobs" -L threaded | tee -a "$summary"
stage_done "test (ThreadSanitizer)"

# One closing line over every ctest run (each run already failed the script on any failure).
total=$(awk '/tests passed, 0 tests failed out of/ {n += $NF} END {print n + 0}' "$summary")
echo "ctest: ${total} passed, 0 failed"
