// The plain C functions of the host table. They carry no context of their
// own, so each finds the active Host first; with none active they refuse.
#include <cstdio>
#include <exception>
#include <type_traits>

#include "host_core.hpp"
#include "plugin_text.hpp"

namespace qel::harness::detail {
namespace {

constexpr uint32_t kRefused = 1;

// A harness fault must not unwind into the plug-in that called the host.
template <class F>
auto shielded(const char* where, F&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qel-harness: internal fault in %s: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "qel-harness: internal fault in %s\n", where);
  }
  if constexpr (!std::is_void_v<decltype(body())>) return kRefused;
}

std::string copy_text(HostCore& core, const abi::HostStr* record, const std::string& what) {
  PluginText read = read_plugin_text(record, what);
  if (read.fault) core.add_breach(*read.fault);
  return std::move(read.text);
}

void release_from_plugin(const abi::HostStr* record, ReleasePath path, const char* where) {
  shielded(where, [&] {
    auto core = active_core();
    if (!core) return;
    if (auto breach = core->ledger.release(record, path)) core->add_breach(std::move(*breach));
  });
}

void host_free_buffer(const abi::HostStr* buffer) noexcept {
  release_from_plugin(buffer, ReleasePath::FreeBuffer, "free_buffer");
}

void host_free_arguments(const abi::HostStr* buffer) noexcept {
  release_from_plugin(buffer, ReleasePath::ArgumentFree, "the argument free function");
}

uint32_t host_register_tool(abi::ToolDef* definition, abi::QelToolStartFn start,
                            abi::QelToolPollFn poll, abi::QelToolCancelFn cancel,
                            abi::QelToolReleaseFn release, abi::QelFreeFn free_result) noexcept {
  return shielded("register_tool", [&]() -> uint32_t {
    auto core = active_core();
    if (!core) return kRefused;
    const uint32_t status = core->registration_status("register_tool");
    Registration registration;
    registration.kind = "tool";
    registration.status = status;
    registration.plugin = core->loading_plugin();
    if (definition == nullptr) {
      core->add_breach("register_tool was called with a null definition");
    } else {
      // The definition record may be freed once this call returns: copy now.
      registration.name = copy_text(*core, &definition->name, "tool name");
      registration.description =
          copy_text(*core, &definition->description, "description of tool " + registration.name);
      registration.parameters =
          copy_text(*core, &definition->parameters, "parameters of tool " + registration.name);
    }
    if (status == 0 && !registration.name.empty())
      core->add_tool(ToolEntry{registration.name, registration.plugin, start, poll, cancel, release,
                               free_result});
    core->add_registration(std::move(registration));
    return status;
  });
}

Registration named_registration(HostCore& core, const char* kind, uint32_t status,
                                const abi::HostStr* name, const abi::HostStr* description) {
  Registration registration;
  registration.kind = kind;
  registration.status = status;
  registration.plugin = core.loading_plugin();
  registration.name = copy_text(core, name, std::string(kind) + " name");
  registration.description =
      copy_text(core, description, std::string("description of ") + kind + " " + registration.name);
  return registration;
}

uint32_t host_register_command(const abi::HostStr* name, const abi::HostStr* description,
                               abi::QelCommandHandler handler) noexcept {
  return shielded("register_command", [&]() -> uint32_t {
    auto core = active_core();
    if (!core) return kRefused;
    const uint32_t status = core->registration_status("register_command");
    Registration registration = named_registration(*core, "command", status, name, description);
    if (status == 0 && handler != nullptr)
      core->add_command(CommandEntry{registration.name, handler});
    core->add_registration(std::move(registration));
    return status;
  });
}

uint32_t host_register_shortcut(const abi::HostStr* key, const abi::HostStr* description) noexcept {
  return shielded("register_shortcut", [&]() -> uint32_t {
    auto core = active_core();
    if (!core) return kRefused;
    const uint32_t status = core->registration_status("register_shortcut");
    core->add_registration(named_registration(*core, "shortcut", status, key, description));
    return status;
  });
}

uint32_t host_register_flag(const abi::HostStr* name, const abi::HostStr* description) noexcept {
  return shielded("register_flag", [&]() -> uint32_t {
    auto core = active_core();
    if (!core) return kRefused;
    const uint32_t status = core->registration_status("register_flag");
    core->add_registration(named_registration(*core, "flag", status, name, description));
    return status;
  });
}

uint32_t host_subscribe(uint32_t kind, abi::QelEventHandler handler, void* user) noexcept {
  return shielded("subscribe", [&]() -> uint32_t {
    auto core = active_core();
    if (!core) return kRefused;
    const uint32_t status = core->registration_status("subscribe");
    Registration registration;
    registration.kind = "subscribe";
    registration.event_kind = kind;
    registration.user = user;
    registration.status = status;
    registration.plugin = core->loading_plugin();
    if (handler == nullptr)
      core->add_breach("subscribe to kind " + std::to_string(kind) +
                       " was called with a null handler");
    if (status == 0 && handler != nullptr)
      core->add_subscription(Subscription{kind, handler, user});
    core->add_registration(std::move(registration));
    return status;
  });
}

uint32_t host_register_prompt_hook(abi::QelPromptHookHandler handler, abi::QelFreeFn free_result,
                                   void* ctx) noexcept {
  return shielded("register_prompt_hook", [&]() -> uint32_t {
    auto core = active_core();
    if (!core) return kRefused;
    const uint32_t status = core->registration_status("register_prompt_hook");
    Registration registration;
    registration.kind = "prompt_hook";
    registration.user = ctx;
    registration.status = status;
    registration.plugin = core->loading_plugin();
    if (status == 0 && handler != nullptr)
      core->add_prompt_hook(PromptHookEntry{handler, free_result, ctx});
    core->add_registration(std::move(registration));
    return status;
  });
}

uint32_t host_runtime_action(uint32_t action, const abi::HostStr* request_json, abi::HostStr* reply,
                             void* ctx) noexcept {
  return shielded("runtime_action", [&]() -> uint32_t {
    auto core = active_core();
    if (!core) {
      if (reply != nullptr) *reply = abi::HostStr{nullptr, 0};
      return kRefused;
    }
    const std::string code = std::to_string(action);
    ActionRecord record;
    record.action = action;
    record.ctx = ctx;
    record.request = copy_text(*core, request_json, "request of runtime action " + code);

    std::optional<ActionReply> answer;
    if (core->options.action_override)
      answer = core->options.action_override(action, record.request, ctx);
    if (!answer) answer = core->service.serve(action, record.request);
    record.status = answer->status;
    if (!answer->leave_reply_empty) record.reply = answer->reply;

    if (reply == nullptr) {
      core->add_breach("runtime action " + code + " was called without a reply record");
    } else if (answer->leave_reply_empty) {
      *reply = abi::HostStr{nullptr, 0};
    } else {
      *reply = core->ledger.hand_out(answer->reply, "reply to runtime action " + code,
                                     BufferUse::FreeBuffer);
      // Synchronous: the plug-in releases the reply right after this returns.
      core->ledger.call_returned(*reply);
    }
    const uint32_t status = record.status;
    core->add_action(std::move(record));
    return status;
  });
}

void host_on_update(const abi::HostStr* text, void* update_ctx) noexcept {
  shielded("on_update", [&] {
    auto core = active_core();
    auto* sink = static_cast<UpdateSink*>(update_ctx);
    if (!core || sink == nullptr) return;
    PluginText read = read_plugin_text(text, "progress text of " + sink->tool);
    if (read.fault) core->add_breach(*read.fault);
    {
      std::lock_guard lock(sink->mutex);
      sink->texts.push_back(std::move(read.text));
    }
    if (text != nullptr && sink->free_result != nullptr) sink->free_result(text);
  });
}

}  // namespace

abi::HostTable make_host_table(const HostOptions& options, void* runtime_ctx) {
  abi::HostTable table{};
  abi::ToolHostTable& t = table.tool;
  t.abi_version = options.abi_version;
  t.table_size = options.table_size;
  auto offered = [&](const char* slot) { return options.null_slots.count(slot) == 0; };
  if (offered("free_buffer")) t.free_buffer = host_free_buffer;
  if (offered("register_tool")) t.register_tool = host_register_tool;
  if (offered("register_command")) t.register_command = host_register_command;
  if (offered("register_shortcut")) t.register_shortcut = host_register_shortcut;
  if (offered("register_flag")) t.register_flag = host_register_flag;
  if (offered("subscribe")) t.subscribe = host_subscribe;
  if (offered("runtime_action")) t.runtime_action = host_runtime_action;
  if (offered("register_prompt_hook")) t.register_prompt_hook = host_register_prompt_hook;
  if (offered("runtime_ctx")) t.runtime_ctx = runtime_ctx;
  // The provider slots stay null: this host does not speak the provider protocol.
  return table;
}

abi::QelFreeFn argument_free_function() {
  return host_free_arguments;
}
abi::QelUpdateFn update_function() {
  return host_on_update;
}

}  // namespace qel::harness::detail
