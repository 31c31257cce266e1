#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the whole tree in a
# normal build, the whole tree under AddressSanitizer and
# UndefinedBehaviorSanitizer, the threaded suites (and the plug-ins they load)
# under ThreadSanitizer, then the fuzz targets for a fixed time. Ends with one
# count over every stage.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
# MCP adapter: the pinned npm peers (MCP servers, client SDK) its tests and
# benchmark start, installed with npm ci into the build tree.
"$root/scripts/install-mcp-peers.sh" "$root/build/mcp-peers"
# Code-graph bridge: the pinned code-indexing program its tests and benchmark
# run, installed from the committed lockfile into the build tree.
"$root/scripts/install-codegraph-peer.sh" "$root/build/codegraph-peer"
jobs=$(nproc)
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT

echo "== build and test"
"$root/scripts/build.sh" "$root/build"
ctest --test-dir "$root/build" --output-on-failure -j "$jobs" | tee -a "$summary"

echo "== build and test with AddressSanitizer and UndefinedBehaviorSanitizer"
"$root/scripts/build.sh" "$root/build-asan" -DQEL_SANITIZE=ON -DQEL_BENCHMARKS=OFF
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$root/build-asan" --output-on-failure -j "$jobs" | tee -a "$summary"

echo "== build and test the threaded suites with ThreadSanitizer"
"$root/scripts/build.sh" "$root/build-tsan" -DQEL_TSAN=ON -DQEL_BENCHMARKS=OFF --target qel_threaded_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir "$root/build-tsan" --output-on-failure -j "$jobs" -L threaded | tee -a "$summary"

if [ -x "$root/scripts/fuzz.sh" ]; then
  echo "== fuzz"
  "$root/scripts/fuzz.sh"
fi

# One closing line over every ctest run (each run already failed the script on any failure).
total=$(awk '/tests passed, 0 tests failed out of/ {n += $NF} END {print n + 0}' "$summary")
echo "ctest: ${total} passed, 0 failed"
