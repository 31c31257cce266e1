#!/usr/bin/env bash
# Builds the code-mode script fuzz target with clang (libFuzzer, ASan, UBSan)
# in build-fuzz-codemode (its linker flags are its own) and runs it for 60
# seconds on a copy of the committed seed corpus. A crash, leak, sanitizer
# report, a run past its deadline or a hang fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
dir="$root/build-fuzz-codemode"
seconds=${QEL_FUZZ_SECONDS:-60}

# Without the shared precompiled header: clang refuses a header compiled with
# default visibility in the plug-in's hidden-visibility sources. The plug-in
# is a shared object linked with no undefined symbol, so the sanitizer
# runtime is the shared one, for the plug-in and the fuzzer alike.
asan_dir=$(dirname "$(clang -print-file-name=libclang_rt.asan-x86_64.so)")

CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja \
  -DQEL_FUZZ=ON -DQEL_BENCHMARKS=OFF -DQEL_SANITIZE=ON -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DCMAKE_EXE_LINKER_FLAGS=-shared-libasan -DCMAKE_MODULE_LINKER_FLAGS=-shared-libasan \
  -DCMAKE_SHARED_LINKER_FLAGS=-shared-libasan >/dev/null
cmake --build "$dir" --target qel_codemode_fuzz_script

corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp "$root"/packages/qel-codemode/fuzz/corpus/* "$corpus"/

LD_LIBRARY_PATH="$asan_dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
LD_PRELOAD="$asan_dir/libclang_rt.asan-x86_64.so" \
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$dir/packages/qel-codemode/qel_codemode_fuzz_script" -max_total_time="$seconds" \
  -max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$dir/codemode-crash-" "$corpus"
echo "fuzz: code-mode scripts ran ${seconds}s with no crash, overrun, leak or sanitizer report"
