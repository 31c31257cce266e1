// The probe's event, command and prompt-hook handlers. Events and commands
// are echoed to the host as SetStatus actions, so a test can read what the
// SDK accessors saw from the host's action log.
#include "probe.hpp"
#include "qel/json/member.hpp"
#include "qel/sdk/commands.hpp"
#include "qel/sdk/events.hpp"
#include "qel/sdk/guard.hpp"
#include "qel/sdk/reply_slot.hpp"
#include "qel/sdk/runtime_action.hpp"

namespace qel::probe {

namespace {

constexpr auto kSetStatus = abi::RuntimeAction::SetStatus;
const sdk::RuntimeTexts kTexts{"probe runtime is unavailable", sdk::FailureWording::Named};

}  // namespace

extern "C" uint32_t probe_event(const abi::HostEvent* event, void*) noexcept {
  return sdk::guarded("probe_event", [&] {
    json::Value seen = json::Value::object();
    seen["kind"] = event->kind;
    seen["text"] = or_null(sdk::event_text(event));
    seen["other"] = or_null(sdk::event_text_other(event));
    if (auto call = sdk::tool_call_event(event)) {
      const auto& [id, tool, arguments] = *call;
      seen["call"] = json::Value::array({id, tool, arguments});
    } else {
      seen["call"] = nullptr;
    }
    (void)sdk::call_runtime_action(probe_host().once.link(), kSetStatus, seen, kTexts);
    return 0u;
  });
}

extern "C" uint32_t probe_command(const abi::HostStr* input, abi::HostStr* reply,
                                  void* ctx) noexcept {
  return sdk::guarded("probe_command", [&] {
    sdk::ReplyHolder holder{reply};
    if (reply == nullptr) return 1u;
    const auto args = sdk::command_args(input);
    json::Value status = json::Value::object();
    status["command"] = or_null(args);
    // Actions made for a command carry the context the host gave it.
    (void)sdk::call_runtime_action(probe_host().pair.link(ctx), kSetStatus, status, kTexts);
    json::Value extra = json::Value::object();
    extra["details"] = json::Value::object({{"args", or_null(args)}});
    sdk::set_reply_slot(holder, sdk::command_reply_json("probe " + args.value_or("(none)"), extra));
    return 0u;
  });
}

extern "C" uint32_t probe_prompt_hook(const abi::HostStr* request, abi::HostStr* reply) noexcept {
  return sdk::guarded("probe_prompt_hook", [&] {
    sdk::ReplyHolder holder{reply};
    const std::string bytes =
        request->ptr != nullptr ? std::string(request->ptr, request->len) : std::string();
    const json::Value hook = sdk::json_object_or_empty(bytes);
    json::Value answer = json::Value::object();
    if (const std::string* prompt = json::string_member(hook, "systemPrompt")) {
      answer["systemPrompt"] = *prompt + "\n\nprobe guide";
    }
    sdk::set_reply_slot(holder, json::write(answer));
    return 0u;
  });
}

}  // namespace qel::probe
