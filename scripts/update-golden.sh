#!/usr/bin/env bash
# update-golden.sh BUILD_DIR [PLUGIN...]: builds qel-harness and the named
# plug-ins (every one with a golden file by default) in BUILD_DIR, then
# rewrites their golden files (packages/<package>/tests/golden/) from what
# the harness prints now. The golden files hold the texts the host and the
# model see: read `git diff` before committing them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if (($# < 1)); then
  echo "usage: $0 BUILD_DIR [PLUGIN...]" >&2
  exit 2
fi
build=$1
shift
# One description per golden file, written by the build: <plug-in>.<file>.json.
specs=()
if (($#)); then
  for plugin in "$@"; do
    found=("$build"/golden/"$plugin".*.json)
    if [ ! -e "${found[0]}" ]; then
      echo "update-golden.sh: $build has no golden file of $plugin (configured without tests?)" >&2
      exit 2
    fi
    specs+=("${found[@]}")
  done
else
  specs=("$build"/golden/*.json)
  if [ ! -e "${specs[0]}" ]; then
    echo "update-golden.sh: $build has no golden files (configured without tests?)" >&2
    exit 2
  fi
fi
targets=(--target qel-harness)
for spec in "${specs[@]}"; do
  name=$(basename "$spec")
  targets+=(--target "${name%%.*}")
done
cmake --build "$build" "${targets[@]}"
for spec in "${specs[@]}"; do
  python3 "$root/harness/tests/golden_output.py" update "$spec"
done
