#!/usr/bin/env bash
# build.sh <build-dir> [cmake arguments...] [--target <target>...]:
# configures <build-dir> with the cmake arguments, then builds everything, or
# only the targets named after --target.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
configure=()
targets=()
while (($#)); do
  if [ "$1" = --target ]; then
    targets+=(--target "$2")
    shift 2
  else
    configure+=("$1")
    shift
  fi
done
# The first configure installs the QuickJS sources and probes the compiler,
# for a minute or more, with nothing to show until it is done: a line every
# 15 s says it is still at it.
if [ ! -f "$dir/CMakeCache.txt" ]; then
  echo "configuring $dir (the first time takes a minute or more)"
else
  echo "configuring $dir"
fi
SECONDS=0
(while sleep 15; do echo "  still configuring $dir (${SECONDS}s)"; done) &
ticker=$!
trap 'kill "$ticker" 2>/dev/null || true' EXIT
configured=0
cmake -S "$root" -B "$dir" -G Ninja "${configure[@]}" >/dev/null || configured=$?
kill "$ticker" 2>/dev/null || true
wait "$ticker" 2>/dev/null || true
trap - EXIT
if [ "$configured" -ne 0 ]; then
  echo "configuring $dir failed (rerun: cmake -S $root -B $dir -G Ninja ${configure[*]})" >&2
  exit "$configured"
fi
# Outside a terminal Ninja writes a step's line once the step is done: the
# first wave (the precompiled headers, the code-mode engine) shows nothing
# for a minute on a busy machine. Its dry run says how much there is to do.
steps=$(cmake --build "$dir" "${targets[@]}" -- -n 2>/dev/null |
  sed -n 's|^\[[0-9]*/\([0-9]*\)\].*|\1|p' | tail -1)
if [ -n "$steps" ]; then
  echo "building $dir: $steps steps, $(nproc) at once (a step's line shows when it ends)"
fi
# The compilers and the linker allocate hundreds of MiB each: in huge pages
# (where the kernel gives them on request) they take several per cent less
# time in page faults and address translation.
source "$root/scripts/huge-pages.sh"
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
