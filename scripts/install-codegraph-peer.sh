#!/usr/bin/env bash
# install-codegraph-peer.sh [dir]: installs the pinned code-indexing program
# that the code-graph plug-in's tests and benchmark run against into dir
# (default build/codegraph-peer) from the committed lockfile, integrity
# checked, unless the lockfile there is already the committed one. npm comes
# from scripts/install-deps.sh.
#
# npm ci refuses this lockfile: the program lists prebuilt packages for other
# systems that the registry does not serve, so they cannot be locked. npm
# install with the lockfile in place fetches exactly the locked versions and
# checks their integrity; the lockfile must come out unchanged.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dest=${1:-$root/build/codegraph-peer}
source_dir=$root/packages/qel-codegraph/tests/peer
mkdir -p "$dest"
if [ -x "$dest/node_modules/.bin/codegraph" ] && cmp -s "$source_dir/package-lock.json" "$dest/package-lock.json"; then
  exit 0
fi
cp "$source_dir/package.json" "$source_dir/package-lock.json" "$dest/"
(cd "$dest" && npm install --no-audit --no-fund --loglevel=error)
if ! cmp -s "$source_dir/package-lock.json" "$dest/package-lock.json"; then
  echo "install-codegraph-peer: npm changed the lockfile; the pinned versions were not installed" >&2
  exit 1
fi
