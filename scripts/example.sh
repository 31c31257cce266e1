#!/usr/bin/env bash
# example.sh <build-dir>: the stand-in host runs the edit tool on a sample
# file, once with an edit that applies and once with one that does not.
set -euo pipefail
build=$(cd "$1" && pwd)
harness="$build/harness/qel-harness"
plugin="$build/plugins/qel_edit_diagnostics.so"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/notes.txt" <<'TEXT'
# Release notes
status: draft
owner: docs team

def greet(name):
    return "Hello, " + name
TEXT

echo "== edit that applies: status draft -> final, Hello -> Hi =="
"$harness" call "$plugin" edit \
  '{"path":"notes.txt","edits":[{"oldText":"status: draft","newText":"status: final"},{"oldText":"\"Hello, \"","newText":"\"Hi, \""}]}' \
  --cwd "$work"
echo
echo "== the file now =="
cat "$work/notes.txt"
echo
echo "== edit that fails: oldText with the wrong indentation =="
"$harness" call "$plugin" edit \
  '{"path":"notes.txt","edits":[{"oldText":"def greet(name):\n  return \"Hi, \" + name","newText":"def greet(name):\n    return \"Hey, \" + name"}]}' \
  --cwd "$work" || true
