#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the deliverables, the
# harness and the suites that load plug-ins in an optimised build (with one
# smoke run of each benchmark), every suite and a replay of the committed
# fuzz corpora under AddressSanitizer and UndefinedBehaviorSanitizer, and the
# threaded suites (and the plug-ins they load) under ThreadSanitizer. A stage
# that fails does not stop the later ones: the script ends with one count
# over every stage, names what failed, and then exits non-zero. The
# benchmarks' figures and the timed fuzz search are run by hand:
# scripts/bench.sh, scripts/fuzz.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
# Builds and tests allocate in huge pages (scripts/huge-pages.sh).
source "$root/scripts/huge-pages.sh"
# Many tests wait on children, sockets and time-outs: on a small machine more
# runs than cores keep the cores busy. Past six at once they only contend for
# the memory system (page faults cost the most there): on eight cores each
# stage took about a fifth longer, and a third more CPU time, with 24 runs at
# once than with 8. So: six, or one per core where there are more.
test_jobs=$(nproc)
if [ "$test_jobs" -lt 6 ]; then
  test_jobs=6
fi
outputs=$(mktemp -d)
times_file=$(mktemp)
peers_pid=
trap '[ -z "$peers_pid" ] || kill "$peers_pid" 2>/dev/null || true; rm -rf "$outputs" "$times_file"' EXIT
# The npm peers the tests start are fetched, not built: they install while
# the first tree builds (for twenty seconds or so, mostly waiting on the
# registry), and their output shows once they are waited for.
# MCP adapter: the pinned npm peers (MCP servers, client SDK) its tests and
# benchmark start, installed with npm ci into the build tree.
# Code-graph bridge: the pinned code-indexing program its tests and benchmark
# run, installed from the committed lockfile into the build tree.
(
  "$root/scripts/install-mcp-peers.sh" "$root/build/mcp-peers"
  "$root/scripts/install-codegraph-peer.sh" "$root/build/codegraph-peer"
) >"$outputs/peers" 2>&1 &
peers_pid=$!
wait_for_peers() {
  local installed=0
  wait "$peers_pid" || installed=$?
  peers_pid=
  cat "$outputs/peers"
  if [ "$installed" -ne 0 ]; then
    echo "installing the npm peers failed" >&2
    exit "$installed"
  fi
}
failed_stages=()  # stages that did not end well, in order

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

# build_stage NAME DIR [build.sh arguments...]: one build; a failure is
# recorded, and the tests of that tree are then left out.
declare -A build_failed=()
build_stage() {
  local name=$1 dir=$2
  shift 2
  stage "$name"
  if ! "$root/scripts/build.sh" "$dir" "$@"; then
    failed_stages+=("$name")
    build_failed[$dir]=1
  fi
  stage_done "$name"
}
# test_stage NAME DIR [ctest arguments...]: one ctest run over a built tree;
# its output is kept for the closing count.
test_stage() {
  local name=$1 dir=$2
  shift 2
  stage "$name"
  if [ -n "${build_failed[$dir]:-}" ]; then
    echo "not run: the build of $dir failed"
    failed_stages+=("$name (not run: its build failed)")
    return
  fi
  seed_test_costs "$dir"
  if ! ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" "$@" 2>&1 |
    tee "$outputs/$(printf '%02d' ${#stage_outputs[@]})"; then
    failed_stages+=("$name")
  fi
  stage_outputs+=("$name")
  stage_done "$name"
}
stage_outputs=()  # the stages whose ctest output was kept, in order

build_stage "build (optimised: deliverables, harness, suites that load plug-ins, benchmarks)" \
  "$root/build" -DQEL_SUITES=plugins
wait_for_peers
test_stage "test (optimised)" "$root/build"

# Code mode's engine programs carry no sanitizer and are the same in every
# tree: the sanitizer trees embed the optimised tree's.
engines_from=(-DQEL_CODEMODE_ENGINES_FROM="$root/build")
# Both sanitizer trees link the test bodies of the suites the optimised tree
# compiled (cmake/QelTestSuite.cmake), with their own instrumented libraries,
# plug-ins and programs: what they check is the code under test. The
# ThreadSanitizer tree takes only the bodies of the suites that reach their
# code through a plug-in's entry (why: cmake/QelTestSuite.cmake); on two
# cores that saves it about 45 s of compiling.
test_objects_from=(-DQEL_TEST_OBJECTS_FROM="$root/build")

build_stage "build with AddressSanitizer and UndefinedBehaviorSanitizer (every suite, fuzz targets)" \
  "$root/build-asan" -DQEL_SANITIZE=ON -DQEL_BENCHMARKS=OFF \
  "${engines_from[@]}" "${test_objects_from[@]}"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  test_stage "test with AddressSanitizer and UndefinedBehaviorSanitizer" "$root/build-asan"

build_stage "build the threaded suites with ThreadSanitizer" "$root/build-tsan" -DQEL_TSAN=ON \
  -DQEL_BENCHMARKS=OFF "${engines_from[@]}" "${test_objects_from[@]}" --target qel_threaded_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  test_stage "test the threaded suites with ThreadSanitizer" "$root/build-tsan" -L threaded

# One closing count over every ctest run, whatever each stage did, with the
# failed tests by stage and the stages that did not end well.
echo "== closing count"
passed=0
failed=0
for i in "${!stage_outputs[@]}"; do
  output="$outputs/$(printf '%02d' "$i")"
  counts=$(awk '/tests passed, [0-9]+ tests? failed out of/ { f = $4; t = $NF }
                END { if (t != "") print t - f, f }' "$output")
  if [ -z "$counts" ]; then
    echo "${stage_outputs[$i]}: ctest printed no count"
    continue
  fi
  passed=$((passed + ${counts% *}))
  failed=$((failed + ${counts#* }))
  names=$(awk '/^The following tests FAILED:/ { on = 1; next }
               on && /^[[:space:]]+[0-9]+ - / {
                 sub(/^[[:space:]]+[0-9]+ - /, ""); printf "%s%s", (n++ ? ", " : ""), $0; next }
               on { on = 0 }' "$output")
  if [ -n "$names" ]; then
    echo "failed in ${stage_outputs[$i]}: $names"
  fi
done
echo "ctest: ${passed} passed, ${failed} failed"
if ((${#failed_stages[@]})); then
  printf 'did not end well: %s\n' "${failed_stages[@]}"
  exit 1
fi
