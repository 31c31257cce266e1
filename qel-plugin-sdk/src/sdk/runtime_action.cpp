// One runtime action and the common wrapper around it. The host's reply is
// copied and then handed back through free_buffer exactly once, whatever the
// status and also when the host left it empty.
#include "qel/sdk/runtime_action.hpp"

#include <array>

#include "qel/sdk/acting_call.hpp"
#include "qel/sdk/boundary.hpp"
#include "qel/text/white_space.hpp"

namespace qel::sdk {

// The action's number is the index, so the order of the names must match the enum: 0 gives
// "SendMessage", 22 gives "UiComponent". From 23 on the answer is an empty view, which
// call_runtime_action replaces with the number itself.
std::string_view runtime_action_name(abi::RuntimeAction action) {
  static constexpr std::array<std::string_view, 23> kNames = {
      "SendMessage",    "SendUserMessage",  "AppendEntry",
      "SetSessionName", "GetActiveTools",   "SetActiveTools",
      "SetModel",       "GetThinkingLevel", "SetThinkingLevel",
      "Compact",        "GetSystemPrompt",  "NewSession",
      "Fork",           "NavigateTree",     "SwitchSession",
      "Reload",         "GetCliFlag",       "UiDialog",
      "SetStatus",      "SetEditorText",    "GetSessionBranch",
      "StdioLifecycle", "UiComponent",
  };
  const auto code = static_cast<uint32_t>(action);
  return code < kNames.size() ? kNames[code] : std::string_view();
}

// An error from here means the host was not called. A non-zero status from the host still comes
// back as a RawReply, and the caller decides what it means.
Result<RawReply> exchange_runtime_action(const std::optional<RuntimeLink>& link,
                                         abi::RuntimeAction action, const json::Value& request,
                                         std::string_view unavailable) {
  if (acting_for_released_call()) return fail(kReleasedCallText);
  // A kept table whose runtime_action slot was null offers no runtime either.
  if (!link || link->runtime_action == nullptr) return fail(std::string(unavailable));
  const std::string request_text = json::write(request);
  // This only points into request_text, which therefore has to stay alive and unchanged until the
  // host call returns.
  const abi::HostStr request_str{request_text.data(), request_text.size()};
  abi::HostStr reply{nullptr, 0};
  RawReply raw;
  {
    // The inner block ends this level right after the host call, before the reply is copied.
    const RuntimeActionLevel inside_the_action;
    raw.status = link->runtime_action(static_cast<uint32_t>(action), &request_str, &reply,
                                      link->runtime_ctx);
  }
  raw.text = string_from_host(&reply);
  if (link->free_buffer != nullptr) {
    const abi::HostStr handed_back{reply.ptr, reply.len};
    link->free_buffer(&handed_back);
  }
  return raw;
}

Result<json::Value> call_runtime_action(const std::optional<RuntimeLink>& link,
                                        abi::RuntimeAction action, const json::Value& request,
                                        const RuntimeTexts& texts) {
  auto raw = exchange_runtime_action(link, action, request, texts.unavailable);
  if (!raw) return std::move(raw).take_error();
  // The host's own text wins over any wording made here. With an empty reply, the generic wording
  // is fixed, and the other one names the action: 9 gives "runtime action Compact failed", an
  // unknown 40 gives "runtime action 40 failed".
  if (raw->status != 0) {
    if (!raw->text.empty()) return fail(std::move(raw->text));
    if (texts.wording == FailureWording::Generic) return fail("runtime action failed");
    std::string name(runtime_action_name(action));
    if (name.empty()) name = std::to_string(static_cast<uint32_t>(action));
    return fail("runtime action " + name + " failed");
  }
  // An action may succeed with nothing to report, so a blank reply becomes JSON null instead of a
  // parse error.
  if (text::is_blank(raw->text)) return json::Value(nullptr);
  auto parsed = json::parse(raw->text);
  if (!parsed) return fail("invalid runtime response", parsed.error());
  return std::move(parsed).value();
}

}  // namespace qel::sdk
