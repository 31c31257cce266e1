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
# With --text the failure is shown as the tool wrote it (harness/README.md):
# its diagnostic ends with the |-prefixed text to copy into oldText.
echo "== edit that fails: oldText with the wrong indentation =="
"$harness" call "$plugin" edit \
  '{"path":"notes.txt","edits":[{"oldText":"def greet(name):\n  return \"Hi, \" + name","newText":"def greet(name):\n    return \"Hey, \" + name"}]}' \
  --cwd "$work" --text 2>&1 || true

# The provider plug-in: one answer streamed through qel-harness chat from a
# local OpenAI-compatible server (the tests' scripted server), its events
# printed as they arrive.
echo
echo "== chat with a local OpenAI-compatible server through the llama-cpp provider =="
server_script="$(dirname "$0")/../http/testing/scripted_server.py"
coproc SERVER { exec python3 "$server_script"; }
read -r _ port <&"${SERVER[0]}"
python3 - "$port" <<'PY'
import json, sys, urllib.request
port = sys.argv[1]
def chunk(delta, finish=None):
    choice = {"delta": delta}
    if finish:
        choice["finish_reason"] = finish
    return "data: " + json.dumps({"choices": [choice]}) + "\n\n"
words = ["Hello", " from", " a", " local", " model", "."]
pieces = [{"data": chunk({"content": w}), "pause_ms": 60} for w in words]
pieces.append({"data": chunk({}, "stop")})
pieces.append({"data": "data: [DONE]\n\n"})
answer = {"status": 200, "framing": "chunked", "pieces": pieces,
          "headers": [["content-type", "text/event-stream"]]}
order = {"path": "/v1/chat/completions", "attempts": [answer]}
request = urllib.request.Request("http://127.0.0.1:%s/__control/script" % port,
                                 data=json.dumps(order).encode(), method="POST")
urllib.request.build_opener(urllib.request.ProxyHandler({})).open(request).read()
PY
"$harness" chat "$build/plugins/qel_providers.so" llama-cpp local "Say hello" \
  --base-url "http://127.0.0.1:$port/v1" | grep -v '"kind"'
exec {SERVER[1]}>&-
wait "$SERVER_PID" 2>/dev/null || true

# Code mode: a script lists the tools the harness's ToolProgram service
# offers (the edit plug-in's) and edits the sample file through them.
echo
echo "== code mode: a script lists the tools and edits notes.txt through the edit tool =="
printf 'status: draft\nowner: docs team\n' >"$work/notes.txt"
cat >"$work/codemode-job.json" <<JSON
{"host": {"plugins": ["$build/plugins/qel_codemode.so"],
          "services": {"toolProgram": {"plugins": ["$build/plugins/qel_edit_diagnostics.so"]}}},
 "steps": [{"call": "codemode", "arguments": {"code":
   "print('tools:', tools.list().map(t => t.name).join(', ')); const r = await tools.edit({path: '$work/notes.txt', edits: [{oldText: 'status: draft', newText: 'status: final'}]}); return r.content[0].text;"}}]}
JSON
"$build/harness/qel-harness" run "$work/codemode-job.json" | grep '"tool":"codemode"'
cat "$work/notes.txt"

# Plan mode by hand: start, complete with a numbered plan, /plan show, in
# one harness process (packages/qel-plan-mode/examples/plan_by_hand.json).
echo
echo "== plan mode: start, complete with a numbered plan, /plan show =="
sed "s|build/plugins/|$build/plugins/|" \
  "$(dirname "$0")/../packages/qel-plan-mode/examples/plan_by_hand.json" >"$work/plan-job.json"
"$harness" run "$work/plan-job.json" | grep -E '^{"(action|tool|command)"'
