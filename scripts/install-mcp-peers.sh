#!/usr/bin/env bash
# install-mcp-peers.sh [dir]: installs the pinned npm peers of the MCP
# adapter's tests and benchmark (official MCP servers and client SDK) into
# dir (default build/mcp-peers) with npm ci, unless the lockfile there is
# already the committed one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dest=${1:-$root/build/mcp-peers}
source_dir=$root/packages/qel-mcp-adapter/tests/peers
mkdir -p "$dest"
if [ -d "$dest/node_modules" ] && cmp -s "$source_dir/package-lock.json" "$dest/package-lock.json"; then
  exit 0
fi
cp "$source_dir/package.json" "$source_dir/package-lock.json" "$dest/"
(cd "$dest" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
