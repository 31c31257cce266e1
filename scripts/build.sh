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
# for a minute or more, with nothing to show until it is done.
if [ ! -f "$dir/CMakeCache.txt" ]; then
  echo "configuring $dir (the first time takes a minute or more)"
fi
cmake -S "$root" -B "$dir" -G Ninja "${configure[@]}" >/dev/null
# The compilers and the linker allocate hundreds of MiB each: in huge pages
# (where the kernel gives them on request) they take several per cent less
# time in page faults and address translation.
source "$root/scripts/huge-pages.sh"
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
