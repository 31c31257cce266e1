#!/usr/bin/env bash
# bench.sh [ctest arguments...]: builds every benchmark in an optimised tree
# of its own (build-bench) and runs each one alone at its full size, printing
# its figures and ratios. Run it by hand on a quiet machine; the test command
# only runs each benchmark once at its smallest size. Extra arguments go to
# ctest, e.g. `scripts/bench.sh -R qel_goal` for one benchmark.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build-bench"
"$root/scripts/install-mcp-peers.sh" "$root/build/mcp-peers"
"$root/scripts/install-codegraph-peer.sh" "$root/build/codegraph-peer"
"$root/scripts/install-openai-peer.sh" "$root/build/openai-peer"
"$root/scripts/build.sh" "$dir" -DQEL_BENCHMARKS=ON -DQEL_BENCHMARK_FULL=ON -DQEL_SUITES=none \
  --target qel_benchmarks
ctest --test-dir "$dir" -L benchmark -j 1 --verbose "$@"
