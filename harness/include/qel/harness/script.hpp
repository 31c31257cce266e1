#pragma once
// Harness scripts: one JSON document that sets up a host, loads plug-ins
// into it and runs steps against them, writing what happens as JSON lines.
// `qel-harness run SCRIPT.json` runs one; tests can run one in-process.
//
//   {"host": {"plugins": ["build/plugins/qel_todo.so"],
//             "flags": {"bypass": true},
//             "replies": {"30": [{"status": 0, "reply": {"ok": true}}]}},
//    "steps": [{"call": "todo", "arguments": {"action": "list"}},
//              {"call": "slow", "background": "bg"},
//              {"cancel": "bg"}, {"wait": "bg"},
//              {"command": "todos", "args": "list"},
//              {"event": 2}, {"session": "s-2"}, {"sleep": 10}]}
//
// Host settings (all optional): plugins (paths, or {"path", "abi",
// "tableSize", "nullSlots", "nullTable"} for a table of its own), abi,
// tableSize, nullSlots, status ({"register_tool#2": 7, "runtime_action": 5}:
// a status answered from any table function), flags (GetCliFlag values),
// executionContext, activeTools, dialog (the UiDialog script), replies
// (per action code, a queue of {"status", "reply" | "replyText" | "empty"}
// taken before any service answers), services (settings per service
// module), session (the first session id), cwd (of every call).
//
// Steps, each an object with one of these keys:
//   call: TOOL, with "arguments" (JSON; __qel is added) or "rawArguments"
//     (text, sent as is), "background": NAME to run it on its own thread,
//     "keep": true to leave the token to a release step, and "callId",
//     "sessionId", "cwd", "runtimeHandle", "runtimeKey", "omitContext",
//     "maxPolls" for the call's context;
//   wait, cancel, release: NAME of a background call (release of a running
//     call happens after its current poll and ends it);
//   command: NAME with "args" (sent as {"args": ...}) or "input" (raw),
//     "noReplySlot": true;
//   event: KIND with texts "a", "b", "c" (a JSON value other than a string
//     is sent as its text);
//   hook: the prompt-hook request (object or text);
//   sleep: milliseconds;
//   session: ID, the session whose branch later actions and calls use.
//
// Output lines: registrations and {"loaded", "result"} per plug-in;
// {"action": {...}} as each runtime action is answered; {"progress": {...}}
// for every on_update; {"poll": {...}} and a final {"tool", "call",
// "status", "result" | "error"} per call; one line per other step; an
// {"error", "step"} line stops the run; {"breach"} and {"lateCall"} lines
// close it.
#include <functional>
#include <string_view>

#include "qel/harness/host.hpp"

namespace qel::harness {

struct ScriptResult {
  bool failed = false;  // the script was refused, or a load or step failed
  // The script was refused before its first step ran (failed is set too): it
  // could not be read, or a step names a tool, command or provider that no
  // loaded plug-in registered (checked once every load answered 0).
  bool refused = false;
  size_t breaches = 0;  // breaches and late calls seen during the run
};

// `out` gets each line whole; it may be called from several threads, never
// at the same time.
ScriptResult run_script(const Value& script, const std::function<void(const Value&)>& out);

// A text that holds JSON as that JSON, any other text as a string.
Value json_or_text(std::string_view text);

}  // namespace qel::harness
