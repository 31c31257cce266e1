#!/usr/bin/env bash
# install-openai-peer.sh [dir]: installs the pinned official OpenAI client,
# whose streaming parser the streaming benchmark compares against, into dir
# (default build/openai-peer) with npm ci, unless the lockfile there is
# already the committed one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dest=${1:-$root/build/openai-peer}
source_dir=$root/qel-ai/bench/peers
mkdir -p "$dest"
if [ -d "$dest/node_modules" ] && cmp -s "$source_dir/package-lock.json" "$dest/package-lock.json"; then
  exit 0
fi
cp "$source_dir/package.json" "$source_dir/package-lock.json" "$dest/"
(cd "$dest" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
