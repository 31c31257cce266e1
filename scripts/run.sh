#!/usr/bin/env bash
# The main job: installs what is missing, builds everything and shows the
# stand-in host running a plug-in on a real example.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
echo "== checking the Debian packages the build needs"
"$root/scripts/install-deps.sh"
echo "== building everything in $root/build"
"$root/scripts/build.sh" "$root/build"
echo "== the stand-in host runs the plug-ins on examples"
exec "$root/scripts/example.sh" "$root/build"
