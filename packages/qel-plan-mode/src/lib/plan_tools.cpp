/*
 * Carries out the calls of the two plan-mode tools and supplies their descriptions and JSON
 * parameter schemas. run_plan_tool looks only at the arguments: a plan member sends the call to
 * the completion path, and without one the call starts plan mode. A completion passes through
 * argument checks, then a check of the shared state, then stores the plan and leaves the mode.
 * Failures come back as outcomes carrying a text, so the first check that fails decides what the
 * caller reads.
 */
#include "plan_tools.hpp"

#include "plan_state.hpp"
#include "qel/json/json.hpp"
#include "qel/json/member.hpp"
#include "qel/sdk/guard.hpp"
#include "qel/sdk/simple_tool.hpp"
#include "qel/sdk/tool_result.hpp"
#include "qel/text/utf8.hpp"
#include "qel/text/white_space.hpp"

namespace qel::plan {

namespace {

sdk::ToolOutcome run_start(const json::Value& arguments) {
  // The request is a view into request_text, so both are declared at function scope; the trimmed
  // characters must live until the reply text is built.
  std::string_view request;
  std::string request_text;
  if (const std::string* found = json::string_member(arguments, "request")) {
    request_text = *found;
    request = text::trim_unicode_whitespace(request_text);
  }
  // Entering while already active is not an error, so a repeated start still answers with its own
  // request text.
  auto entered = enter_plan_mode();
  if (!entered) return sdk::ToolOutcome::failure(entered.error());
  const std::string text =
      request.empty()
          ? std::string(
                "Plan mode started. Inspect the repository, then call `plan_mode_complete`.")
          : "Plan mode started for: " + std::string(request);
  json::Value details = json::Value::object();
  details["kind"] = "plan";
  details["active"] = true;
  return sdk::ToolOutcome::success(sdk::tool_result_json(text, details));
}

sdk::ToolOutcome run_complete(const json::Value& plan_argument) {
  // The type check must come before get_ref, which needs a string. A plan of null or 5 ends here.
  if (!plan_argument.is_string()) {
    return sdk::ToolOutcome::failure("plan must be a non-empty string");
  }
  const std::string& raw = plan_argument.get_ref<const std::string&>();
  // Trimming comes before both size checks, so outer whitespace neither makes a plan non-empty nor
  // counts towards the limit. The trimmed copy is also what gets stored and returned.
  const std::string plan(text::trim_unicode_whitespace(raw));
  if (plan.empty()) return sdk::ToolOutcome::failure("plan must be a non-empty string");
  // Counts Unicode characters, not bytes: 50000 two-byte letters take 100000 bytes and still pass.
  if (text::scalar_count(plan) > kPlanLimit) {
    return sdk::ToolOutcome::failure("plan must not exceed " + std::to_string(kPlanLimit) +
                                     " characters");
  }
  {
    // Checked after the argument, so a malformed plan is reported as such even when plan mode is
    // off.
    StateLock lock = lock_state();
    if (!state().active) {
      return sdk::ToolOutcome::failure(
          "plan_mode_complete is only available while plan mode is active");
    }
  }
  {
    StateLock lock = lock_state();
    // Stored before leave_plan_mode, because the session entry written on leaving carries the
    // plan.
    state().plan = plan;
  }
  auto left = leave_plan_mode();
  if (!left) return sdk::ToolOutcome::failure(left.error());
  json::Value details = json::Value::object();
  details["kind"] = "plan";
  details["plan"] = plan;
  details["outline"] = render_plan_outline(plan);
  details["active"] = false;
  details["markdown"] = true;
  return sdk::ToolOutcome::success(sdk::tool_result_json(plan_status_text(plan, false), details));
}

}  // namespace

std::string_view plan_mode_start_description() {
  return "Enter read-only design/review mode for a complex change requiring exploration and an "
         "implementation-ready plan, not for routine task tracking (use todo). While active, only "
         "read, bash, docs, and plan_mode_complete are enabled: use bash solely for non-mutating "
         "inspection, not edits or implementation. Finish with plan_mode_complete. This is a "
         "planning/approval workflow, not an orchestrator DAG or execution scheduler; entering it "
         "does not itself request or grant approval. Calling again while active keeps the current "
         "mode. Supply request here; submit the plan with plan_mode_complete.";
}

std::string plan_mode_start_parameters() {
  json::Value request = json::Value::object();
  request["type"] = "string";
  request["description"] =
      "Optional planning context, trimmed; omitted, empty, or whitespace-only means no request. "
      "Included in the start response, not submitted as a separate user message. No plan field "
      "should be supplied to start.";
  json::Value schema = json::Value::object();
  schema["type"] = "object";
  // Extra members are accepted by the schema, and there is no required list, so an empty object is
  // a valid start.
  schema["additionalProperties"] = true;
  schema["properties"] = json::Value::object();
  schema["properties"]["request"] = std::move(request);
  return json::write(schema);
}

std::string_view plan_mode_complete_description() {
  return "Submit a decision-ready Markdown design for user review and leave active plan mode, "
         "restoring the previous tool set. Only valid while plan mode is active. Include scope, "
         "concrete implementation steps/files, important decisions, risks, and "
         "validation/acceptance checks. This saves a plan; it does not approve or execute "
         "changes, dispatch agents, or create an orchestrator plan DAG. Do not implement during "
         "planning; respect any required user approval after submission.";
}

std::string plan_mode_complete_parameters() {
  json::Value plan = json::Value::object();
  plan["type"] = "string";
  // Matches when one non-whitespace character occurs anywhere, the schema's counterpart of the
  // empty check after trimming. The upper limit appears only in the description; run_complete
  // enforces it.
  plan["pattern"] = "\\S";
  plan["description"] =
      "Complete implementation-ready Markdown plan, including validation and acceptance checks. "
      "Leading/trailing whitespace is removed; the trimmed plan must contain 1 to " +
      std::to_string(kPlanLimit) + " Unicode characters.";
  json::Value schema = json::Value::object();
  schema["type"] = "object";
  schema["additionalProperties"] = true;
  schema["required"] = json::Value::array({"plan"});
  schema["properties"] = json::Value::object();
  schema["properties"]["plan"] = std::move(plan);
  return json::write(schema);
}

// The work is chosen by the arguments: the callbacks are shared by both
// tools and are not told which one the host called.
sdk::ToolOutcome run_plan_tool(const json::Value& arguments) {
  // Presence decides, not type: a plan of null still goes to run_complete and is refused there
  // instead of starting the mode.
  if (const json::Value* found = json::find_member(arguments, "plan")) return run_complete(*found);
  return run_start(arguments);
}

}  // namespace qel::plan
