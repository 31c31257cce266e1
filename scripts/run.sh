#!/usr/bin/env bash
# The main job: installs what is missing, builds everything and shows the
# stand-in host running a plug-in on a real example.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build"
exec "$root/scripts/example.sh" "$root/build"
