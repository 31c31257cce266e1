// The probe's simple-design tools: an echo of what the SDK read from the
// call, a runtime action chosen by the arguments, and a flag read.
#include <map>
#include <stdexcept>
#include <string>

#include "probe.hpp"
#include "qel/json/member.hpp"
#include "qel/sdk/cli_flag.hpp"
#include "qel/sdk/guard.hpp"
#include "qel/sdk/invocation_action.hpp"
#include "qel/sdk/invocation_context.hpp"
#include "qel/sdk/json_runtime_action.hpp"
#include "qel/sdk/runtime_action.hpp"
#include "qel/sdk/simple_tool.hpp"
#include "qel/sdk/tool_result.hpp"

namespace qel::probe {

namespace {

using sdk::ToolOutcome;

constexpr const char* kUnavailable = "probe runtime is unavailable";

// "throw" is tested before "fail", so arguments that carry both end in the exception. An empty
// text for either counts as not asked for.
ToolOutcome run_simple(const json::Value& arguments) {
  // A fault inside a tool's body, for the death test.
  if (const std::string fault = json::string_member_or(arguments, "throw", ""); !fault.empty()) {
    throw std::runtime_error(fault);
  }
  if (const std::string failure = json::string_member_or(arguments, "fail", ""); !failure.empty()) {
    return ToolOutcome::failure(failure);
  }
  const sdk::InvocationContext context = sdk::invocation_context(arguments);
  json::Value seen = json::Value::object();
  // Every context field is written, with null for an absent one, so a test can tell "not given"
  // from an empty value and from a field that was forgotten.
  seen["sessionId"] = or_null(context.session_id);
  seen["cwd"] = or_null(context.cwd);
  // The handle is a number, not text, so or_null does not fit and the same choice is spelled out
  // here.
  seen["runtimeHandle"] =
      context.runtime_handle ? json::Value(*context.runtime_handle) : json::Value(nullptr);
  seen["runtimeKey"] = or_null(context.runtime_key);
  json::Value details = json::Value::object();
  details["arguments"] = arguments;
  details["context"] = std::move(seen);
  return ToolOutcome::success(sdk::tool_result_json("probe done", details));
}

// The probe's own wording of the JSON-reply wrapper's failures.
sdk::JsonReplyTexts probe_json_texts(bool not_json_only_after_success) {
  sdk::JsonReplyTexts texts;
  texts.unavailable = kUnavailable;
  // The host's own reply is preferred as the failure text. With status 3 and an empty reply the
  // text is "probe action failed with status 3"; with status 3 and "busy" it is just "busy".
  texts.failed = [](uint32_t status, const std::string& raw_reply) {
    return raw_reply.empty() ? "probe action failed with status " + std::to_string(status)
                             : raw_reply;
  };
  // The status is part of the text because a reply can fail to parse after either outcome; status
  // 0 gives "invalid probe reply (status 0): " and then the place of the fault.
  texts.not_json = [](uint32_t status, const json::ReadFault& fault) {
    return "invalid probe reply (status " + std::to_string(status) + "): " + fault.at_byte();
  };
  texts.not_json_only_after_success = not_json_only_after_success;
  return texts;
}

// Any name other than "shared" and "triple" falls back to the once link, a missing one included.
// "pair" does not get here, since run_action returns from its own branch first.
std::optional<sdk::RuntimeLink> kept_link(const std::string& kept) {
  auto& host = probe_host();
  if (kept == "shared") return host.shared.link();
  if (kept == "triple") return host.triple.link();
  return host.once.link();
}

Result<json::Value> run_action(const json::Value& arguments) {
  // A missing or non-numeric "action" is not an error: code stays 0 and the action is still made
  // with it.
  uint32_t code = 0;
  if (const json::Value* found = json::find_member(arguments, "action");
      found && found->is_number()) {
    code = found->get<uint32_t>();
  }
  json::Value request = json::Value::object();
  // Taken over as it is, whatever its JSON type; the empty object stands in only when there is no
  // "request" at all.
  if (const json::Value* found = json::find_member(arguments, "request")) request = *found;
  const std::string wording = json::string_member_or(arguments, "wording", "");
  // Both JSON wordings use the wrapper that parses the reply; they differ only in
  // not_json_only_after_success, which is false for "json" and true for "json_after_success".
  const bool json_wording = wording == "json" || wording == "json_after_success";
  const sdk::JsonReplyTexts json_texts = probe_json_texts(wording == "json_after_success");

  // "pair": an action for this invocation, with its runtimeHandle as context.
  if (json::string_member_or(arguments, "kept", "") == "pair") {
    const sdk::InvocationContext context = sdk::invocation_context(arguments);
    // The kept link is taken with no context of its own. An absent handle is passed as 0 and an
    // absent key as empty text, and invocation_runtime decides whether that makes a usable
    // runtime.
    auto runtime =
        sdk::invocation_runtime(probe_host().pair.link(nullptr), context.runtime_handle.value_or(0),
                                context.runtime_key.value_or(""));
    if (!runtime) return fail("probe call has no runtimeHandle");
    const auto action = abi::RuntimeAction{code};
    if (json_wording) return sdk::call_invocation_action(*runtime, action, request, json_texts);
    auto raw = sdk::exchange_invocation_action(*runtime, action, request, kUnavailable);
    if (!raw) return std::move(raw).take_error();
    // The status is handed back as data next to the raw text and not judged here, so a test can
    // look at both.
    return json::Value::object({{"status", raw->status}, {"text", raw->text}});
  }

  const auto link = kept_link(json::string_member_or(arguments, "kept", ""));
  if (json_wording)
    return sdk::call_json_runtime_action(link, abi::RuntimeAction{code}, request, json_texts);
  // Only "generic" selects the generic wording; any other value that is not a JSON wording,
  // including none, gets the named one.
  const auto failure_wording =
      wording == "generic" ? sdk::FailureWording::Generic : sdk::FailureWording::Named;
  return sdk::call_runtime_action(link, abi::RuntimeAction{code}, request,
                                  sdk::RuntimeTexts{kUnavailable, failure_wording});
}

ToolOutcome run_runtime(const json::Value& arguments) {
  // Checked before run_action, which looks up members and so relies on an object.
  if (!arguments.is_object()) return ToolOutcome::failure("probe arguments must be an object");
  auto value = run_action(arguments);
  if (!value) return ToolOutcome::failure(value.error());
  json::Value details = json::Value::object();
  details["value"] = std::move(value).value();
  return ToolOutcome::success(sdk::tool_result_json("probe action done", details));
}

ToolOutcome run_flag(const json::Value& arguments) {
  const auto value =
      sdk::read_cli_flag(probe_host().once.link(), json::string_member_or(arguments, "name", ""));
  json::Value details = json::Value::object();
  // The text alone cannot tell a flag that is off from one without a value, as both read "false".
  // The details keep the raw value: the string "0" gives the text "true" with "0" here, a missing
  // value gives "false" with null.
  details["value"] = value ? *value : json::Value(nullptr);
  return ToolOutcome::success(
      sdk::tool_result_json(sdk::flag_truthy(value) ? "true" : "false", details));
}

sdk::PollTexts probe_texts() {
  return sdk::PollTexts::for_subject("probe");
}

}  // namespace

// The entry uses each of these as a template argument of simple_tool_poll, so each tool gets a
// poll function of its own, bound to its body here.
constexpr sdk::SimpleTool kProbeSimple{"probe_simple_poll", probe_texts, run_simple};
constexpr sdk::SimpleTool kProbeRuntime{"probe_runtime_poll", probe_texts, run_runtime};
constexpr sdk::SimpleTool kProbeFlag{"probe_flag_poll", probe_texts, run_flag};

}  // namespace qel::probe
