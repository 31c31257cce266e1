// The bodies of the host functions. Each is reached through the function of
// one table slot, finds that slot's host and plug-in, and refuses once the
// host is gone.
#include "host_core.hpp"
#include "plugin_text.hpp"
#include "slot_serving.hpp"
#include "table_slots.hpp"

namespace qel::harness::detail {
namespace {

// Shared path for both ways a plug-in gives a buffer back. The path is passed to the ledger along
// with the record, and whatever breach the ledger reports is kept on the host's core. A slot
// without a binding returns before any ledger is touched.
void release_from_plugin(size_t slot, const abi::HostStr* record, ReleasePath path,
                         const char* where) {
  shielded(where, [&] {
    auto bound = binding(slot, where);
    if (!bound) return;
    HostCore& core = *bound->core;
    if (auto breach = core.ledger.release(record, path)) core.add_breach(std::move(*breach));
  });
}

// Fills in what every kind of registration has in common. The status is stored as given, so a
// refused registration is recorded as well, with its refusal visible to the tests.
Registration base_registration(const TableBinding& bound, const char* kind, uint32_t status) {
  Registration registration;
  registration.kind = kind;
  registration.status = status;
  registration.plugin = bound.plugin;
  return registration;
}

Registration named_registration(const TableBinding& bound, const char* kind, uint32_t status,
                                const abi::HostStr* name, const abi::HostStr* description) {
  Registration registration = base_registration(bound, kind, status);
  HostCore& core = *bound.core;
  // The name is copied first because the label of the description contains it: a flag named
  // "verbose" gives "description of flag verbose" in any report about that text.
  registration.name = copy_text(core, name, std::string(kind) + " name");
  registration.description =
      copy_text(core, description, std::string("description of ") + kind + " " + registration.name);
  return registration;
}

}  // namespace

void serve_free_buffer(size_t slot, const abi::HostStr* buffer) {
  release_from_plugin(slot, buffer, ReleasePath::FreeBuffer, "free_buffer");
}

void serve_free_arguments(size_t slot, const abi::HostStr* buffer) {
  release_from_plugin(slot, buffer, ReleasePath::ArgumentFree, "the argument free function");
}

uint32_t serve_register_tool(size_t slot, abi::ToolDef* definition, abi::QelToolStartFn start,
                             abi::QelToolPollFn poll, abi::QelToolCancelFn cancel,
                             abi::QelToolReleaseFn release, abi::QelFreeFn free_result) {
  // The status arrives already settled and is returned unchanged; the body decides only what is
  // recorded. The registration is always added, while the tool becomes callable only under the
  // condition further down.
  return serve_registration(
      slot, "register_tool",
      [&](const TableBinding& bound, HostCore& core, uint32_t status) -> uint32_t {
        Registration registration = base_registration(bound, "tool", status);
        // A null definition leaves the name empty, so the call is recorded as a breach and as a
        // nameless registration, but no tool comes of it.
        if (definition == nullptr) {
          core.add_breach("register_tool was called with a null definition");
        } else {
          // The definition record may be freed once this call returns: copy now.
          registration.name = copy_text(core, &definition->name, "tool name");
          registration.description =
              copy_text(core, &definition->description, "description of tool " + registration.name);
          registration.parameters =
              copy_text(core, &definition->parameters, "parameters of tool " + registration.name);
        }
        // Only an accepted tool with a name can be looked up later. The slot is kept with it so
        // that the tool's calls are served through the table it was registered with. This must
        // come before the registration is moved into the store, since name and plug-in are copied
        // from it.
        if (status == 0 && !registration.name.empty())
          core.add_tool(ToolEntry{registration.name, registration.plugin, slot, start, poll, cancel,
                                  release, free_result});
        core.add_registration(std::move(registration));
        return status;
      });
}

uint32_t serve_register_command(size_t slot, const abi::HostStr* name,
                                const abi::HostStr* description, abi::QelCommandHandler handler) {
  return serve_registration(
      slot, "register_command",
      [&](const TableBinding& bound, HostCore& core, uint32_t status) -> uint32_t {
        Registration registration = named_registration(bound, "command", status, name, description);
        // A refused command, or one without a handler, still appears among the registrations but
        // cannot be found by name. The registration is moved just below, so its name is copied
        // into the entry first.
        if (status == 0 && handler != nullptr)
          core.add_command(CommandEntry{registration.name, handler, bound.plugin});
        core.add_registration(std::move(registration));
        return status;
      });
}

uint32_t serve_register_shortcut(size_t slot, const abi::HostStr* key,
                                 const abi::HostStr* description) {
  return serve_registration(
      slot, "register_shortcut",
      [&](const TableBinding& bound, HostCore& core, uint32_t status) -> uint32_t {
        // The key takes the place of the name in the record. No handler comes with a shortcut, so
        // the record is all that is kept.
        core.add_registration(named_registration(bound, "shortcut", status, key, description));
        return status;
      });
}

uint32_t serve_register_flag(size_t slot, const abi::HostStr* name,
                             const abi::HostStr* description) {
  return serve_registration(
      slot, "register_flag",
      [&](const TableBinding& bound, HostCore& core, uint32_t status) -> uint32_t {
        core.add_registration(named_registration(bound, "flag", status, name, description));
        return status;
      });
}

uint32_t serve_subscribe(size_t slot, uint32_t kind, abi::QelEventHandler handler, void* user) {
  // Each accepted call adds an entry, so subscribing the same handler twice to one kind stores it
  // twice. The user pointer is recorded as received and never followed here.
  return serve_registration(
      slot, "subscribe",
      [&](const TableBinding& bound, HostCore& core, uint32_t status) -> uint32_t {
        Registration registration = base_registration(bound, "subscribe", status);
        registration.event_kind = kind;
        registration.user = user;
        // A null handler is reported whatever the status is, but it does not change the status the
        // plug-in gets back.
        if (handler == nullptr)
          core.add_breach("subscribe to kind " + std::to_string(kind) +
                          " was called with a null handler");
        if (status == 0 && handler != nullptr)
          core.add_subscription(Subscription{kind, handler, user, bound.plugin});
        core.add_registration(std::move(registration));
        return status;
      });
}

uint32_t serve_register_prompt_hook(size_t slot, abi::QelPromptHookHandler handler,
                                    abi::QelFreeFn free_result, void* ctx) {
  return serve_registration(
      slot, "register_prompt_hook",
      [&](const TableBinding& bound, HostCore& core, uint32_t status) -> uint32_t {
        Registration registration = base_registration(bound, "prompt_hook", status);
        // The hook's ctx is recorded in the user field, the same one that subscriptions use for
        // their pointer.
        registration.user = ctx;
        if (status == 0 && handler != nullptr)
          core.add_prompt_hook(PromptHookEntry{handler, free_result, ctx, bound.plugin});
        core.add_registration(std::move(registration));
        return status;
      });
}

// Checks that the host is there and the call not yet released, copies the request, finds an
// answer, writes the reply and then reports the action. Refusals return before the record is made,
// so they reach neither on_action nor the kept actions, and they do not advance the call count or
// the scripted queue.
uint32_t serve_runtime_action(size_t slot, uint32_t action, const abi::HostStr* request_json,
                              abi::HostStr* reply, void* ctx) {
  return shielded("runtime_action", [&]() -> uint32_t {
    auto bound = binding(slot, "runtime_action");
    if (!bound) {
      // The reply record is the plug-in's and may be uninitialised; emptying it means a plug-in
      // that reads or frees it after a refusal meets a null text rather than garbage.
      if (reply != nullptr) *reply = abi::HostStr{nullptr, 0};
      return kRefused;
    }
    HostCore& core = *bound->core;
    const std::string code = std::to_string(action);
    // A host may free a call's invocation state once its release returned:
    // an action that still names it is refused, as one through a gone host is.
    if (auto released = core.released_call_of(ctx)) {
      core.add_breach("runtime action " + code + " was called with the runtimeHandle of " +
                      released->name() + " after its release");
      if (reply != nullptr) *reply = abi::HostStr{nullptr, 0};
      return kRefused;
    }
    ActionRecord record;
    record.action = action;
    record.ctx = ctx;
    record.request = copy_text(core, request_json, "request of runtime action " + code);

    record.plugin = bound->plugin;

    // Sources are tried in a fixed order, and the first answer ends the search: a configured
    // status, the next scripted reply, the override, the services, and last a failure text. With a
    // status set for "runtime_action#1" and one scripted reply, the first call gets the status and
    // an empty reply, and the second gets the scripted reply, because a configured status takes
    // nothing from the queue.
    std::optional<ActionReply> answer;
    if (auto status = core.slot_status("runtime_action"))
      answer = ActionReply{*status, std::string(), true};
    if (!answer) answer = core.next_scripted_reply(action);
    if (!answer && core.options.action_override)
      answer = core.options.action_override(action, record.request, ctx);
    if (!answer)
      answer = core.services.serve(ActionCall{action, record.request, ctx, bound->plugin});
    if (!answer) answer = text_failure("harness does not serve runtime action " + code);
    record.status = answer->status;
    // The record shows what the plug-in received: an answer that leaves the reply empty is
    // recorded without text.
    if (!answer->leave_reply_empty) record.reply = answer->reply;

    // Without a reply record nothing is handed out, so the ledger gains no buffer that the plug-in
    // has no way to release. The action still counts and its status is still returned.
    if (reply == nullptr) {
      core.add_breach("runtime action " + code + " was called without a reply record");
    } else if (answer->leave_reply_empty) {
      *reply = abi::HostStr{nullptr, 0};
    } else {
      *reply = core.ledger.hand_out(answer->reply, "reply to runtime action " + code,
                                    BufferUse::FreeBuffer);
      // Synchronous: the plug-in releases the reply right after this returns.
      core.ledger.call_returned(*reply);
    }
    // Taken out before the record is moved into the kept actions. The callback runs first, while
    // the record is whole, and with the core's mutex free, so it may query the host. With
    // keep_actions off, the callback is the only place the record is delivered.
    const uint32_t status = record.status;
    if (core.options.on_action) core.options.on_action(record);
    if (core.options.keep_actions) core.add_action(std::move(record));
    return status;
  });
}

void serve_on_update(size_t slot, const abi::HostStr* text, void* update_ctx) {
  shielded("on_update", [&] {
    auto bound = binding(slot, "on_update");
    if (!bound) return;
    HostCore& core = *bound->core;
    // A null context is ignored without a breach; it can name no sink.
    if (update_ctx == nullptr) return;
    // The pointer is an id in disguise and must never be dereferenced. The shared pointer keeps
    // the sink alive to the end of this call even if it is retired and dropped meanwhile.
    auto sink = core.sink_by_id(reinterpret_cast<uintptr_t>(update_ctx));
    if (sink == nullptr) {
      core.add_breach("a progress text came with an update_ctx of no current call");
      return;
    }
    // Refused as a late call is: the text stays the plug-in's.
    if (sink->over()) {
      // A call that was released while one of its polls is still running is not over yet, so texts
      // sent from inside that poll are accepted.
      core.add_breach("on_update was called for " + sink->name() + " after its release");
      return;
    }
    // The text is copied before the plug-in's record is freed at the end. A fault is recorded, but
    // whatever was read still goes to the listener and the list.
    PluginText read = read_plugin_text(text, "progress text of " + sink->tool);
    if (read.fault) core.add_breach(*read.fault);
    {
      // The listener runs under the sink's mutex and must not cause another text for the same
      // call, which would lock it again. It comes before the push, as the move empties read.text.
      std::lock_guard lock(sink->mutex);
      if (sink->listener) sink->listener(read.text);
      sink->texts.push_back(std::move(read.text));
    }
    // The plug-in's own free function runs after the sink's mutex is released, so plug-in code is
    // never entered with it held. It is skipped when there is no text to free or the tool gave no
    // free function.
    if (text != nullptr && sink->free_result != nullptr) sink->free_result(text);
  });
}

// The names null_slots is matched against in make_host_table; an entry added to the table needs
// the same spelling in both places. The list is built once, on first use, and the reference stays
// valid afterwards.
const std::vector<std::string>& table_entry_names() {
  static const std::vector<std::string> names = {"free_buffer",
                                                 "register_tool",
                                                 "register_command",
                                                 "register_shortcut",
                                                 "register_flag",
                                                 "register_provider_v1",
                                                 "subscribe",
                                                 "runtime_action",
                                                 "runtime_ctx",
                                                 "declare_catalog",
                                                 "register_prompt_hook",
                                                 "register_auth_handler",
                                                 "register_provider_v2",
                                                 "attach_provider_lifecycle"};
  return names;
}

// The table entries that return a status: free_buffer returns nothing and runtime_ctx is a plain
// pointer, so neither is listed. These are the bare names, without the "#" and call number that
// can select a single call.
const std::vector<std::string>& status_function_names() {
  static const std::vector<std::string> names = {
      "register_tool",         "register_command",     "register_shortcut",
      "register_flag",         "register_provider_v1", "subscribe",
      "runtime_action",        "declare_catalog",      "register_prompt_hook",
      "register_auth_handler", "register_provider_v2", "attach_provider_lifecycle"};
  return names;
}

abi::HostTable make_host_table(uint32_t abi_version, uint32_t table_size,
                               const std::set<std::string>& null_slots, size_t slot,
                               void* runtime_ctx) {
  // The functions take no host argument; they are picked by slot, and the slot is how each of them
  // finds its host and plug-in again.
  const SlotFunctions& f = slot_functions(slot);
  // Value-initialised, so an entry that is not offered stays null.
  abi::HostTable table{};
  abi::ToolHostTable& t = table.tool;
  t.abi_version = abi_version;
  // Written as told and not used to leave anything out: the whole table is filled in, and
  // table_bytes does the cutting. With a size of 8, the plug-in's copy holds just the two header
  // fields.
  t.table_size = table_size;
  // A name in null_slots that matches no entry has no effect.
  auto offered = [&](const char* name) { return null_slots.count(name) == 0; };
  if (offered("free_buffer")) t.free_buffer = f.free_buffer;
  if (offered("register_tool")) t.register_tool = f.register_tool;
  if (offered("register_command")) t.register_command = f.register_command;
  if (offered("register_shortcut")) t.register_shortcut = f.register_shortcut;
  if (offered("register_flag")) t.register_flag = f.register_flag;
  if (offered("subscribe")) t.subscribe = f.subscribe;
  if (offered("runtime_action")) t.runtime_action = f.runtime_action;
  if (offered("register_prompt_hook")) t.register_prompt_hook = f.register_prompt_hook;
  if (offered("runtime_ctx")) t.runtime_ctx = runtime_ctx;
  // These entries are declared with a generic function type, so the real signature is lost here; a
  // caller has to cast back to it before calling.
  const auto opaque = [](auto fn) { return reinterpret_cast<abi::QelOpaqueFn>(fn); };
  if (offered("register_provider_v1")) t.register_provider_v1 = opaque(f.register_provider_v1);
  if (offered("declare_catalog")) t.declare_catalog = opaque(f.declare_catalog);
  if (offered("register_auth_handler")) t.register_auth_handler = opaque(f.register_auth_handler);
  // This entry and the next belong to the outer table, not to its tool part.
  if (offered("register_provider_v2")) table.register_provider_v2 = opaque(f.register_provider_v2);
  if (offered("attach_provider_lifecycle"))
    table.attach_provider_lifecycle = opaque(f.attach_provider_lifecycle);
  return table;
}

}  // namespace qel::harness::detail
