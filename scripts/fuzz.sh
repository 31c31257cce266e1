#!/usr/bin/env bash
# fuzz.sh [target...]: builds the fuzz targets with clang (libFuzzer, ASan,
# UBSan, coverage of the whole tree) in build-fuzz and searches with each
# for QEL_FUZZ_SECONDS (60) seconds, starting from its committed corpus. Any
# crash, leak, sanitizer report or hang fails the run. What the search finds
# is merged, minimised, into the committed corpus: review and commit it.
# The test command replays the committed corpora in its sanitizer build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build-fuzz"
seconds=${QEL_FUZZ_SECONDS:-60}

CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja \
  -DQEL_FUZZ=ON -DQEL_BENCHMARKS=OFF -DQEL_SANITIZE=ON -DQEL_SUITES=none \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$dir" --target qel_fuzz_targets

targets=("$@")
if ((${#targets[@]} == 0)); then
  for manifest in "$dir"/fuzz-targets/*; do targets+=("$(basename "$manifest")"); done
fi
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in "${targets[@]}"; do
  { read -r program; read -r corpus; read -r options; } <"$dir/fuzz-targets/$target"
  found=$(mktemp -d)
  # shellcheck disable=SC2086 # the options are separate words
  "$program" $options -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/$target-crash-" "$found" "$corpus"
  # shellcheck disable=SC2086
  "$program" $options -merge=1 "$corpus" "$found" 2>"$dir/$target-merge.log" ||
    { cat "$dir/$target-merge.log"; rm -rf "$found"; exit 1; }
  rm -rf "$found"
  echo "fuzz: $target ran ${seconds}s with no crash, leak or sanitizer report; corpus: $(ls "$corpus" | wc -l) inputs"
done
