/*
 * Holds the constant texts that registration hands to the host: the tool's name, its description
 * and the JSON schema of its arguments. They are string literals, so the returned pointers need no
 * freeing.
 */
#include "delegate_definition.hpp"

namespace qel::subagents {

const char* delegate_task_name() {
  return "delegate_task";
}

const char* delegate_task_description() {
  // Adjacent literals join into one string, so each piece carries its own trailing space. The
  // tests pin the opening words and the closing sentence.
  return "Delegate one bounded, non-recursive task to a host-managed in-memory child session, not "
         "a subagent subprocess or isolated worktree. The child inherits the current "
         "model/provider, tools, cwd and approval hooks; it shares the workspace and extension "
         "state. Supply necessary context, exact scope/file ownership, constraints, acceptance "
         "checks and expected report in task; do not assume the child knows the parent "
         "conversation. Coordinate overlapping writes. role is a label, not a tool/permission "
         "profile. The child cannot delegate further. Streams progress and returns a JSON "
         "report; review the report and verify acceptance, including turnLimited. Requires host "
         "ChildAgent support.";
}

const char* delegate_task_parameters() {
  // The limits and defaults repeat those that parse_delegate_args applies, so a change to one side
  // needs the same change on the other. Unknown keys stay allowed, as the parser ignores them and
  // `__qel` travels among the arguments. The tests pin the order of the properties and of their
  // keywords.
  return R"({
  "type": "object",
  "properties": {
    "task": {
      "type": "string",
      "minLength": 1,
      "description": "Required self-contained task: objective, relevant context/paths, allowed scope and write ownership, constraints, acceptance checks and expected report. Must contain non-whitespace text and be at most 20000 UTF-8 bytes (not characters); original text is forwarded unchanged. Shared workspace, not a sandbox or isolated checkout."
    },
    "role": {
      "type": "string",
      "default": "worker",
      "description": "Optional descriptive role label, not a permission/tool selector. Trimmed value must contain 1-200 UTF-8 bytes; default worker."
    },
    "maxTurns": {
      "type": "integer",
      "minimum": 1,
      "maximum": 32,
      "default": 8,
      "description": "Per-child turn budget, 1-32; default 8. A completed report may be turnLimited; verify task acceptance."
    },
    "timeoutSeconds": {
      "type": "integer",
      "minimum": 10,
      "maximum": 1800,
      "default": 300,
      "description": "Child timeout in seconds, 10-1800; default 300. Timeout/cancellation triggers host-managed cleanup."
    }
  },
  "required": ["task"],
  "additionalProperties": true
})";
}

}  // namespace qel::subagents
