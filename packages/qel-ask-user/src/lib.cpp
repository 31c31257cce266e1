// The deliverable's one export: keeps the host table, registers the
// ask_user tool and the ask_user command. Every callback works on the host's
// thread; the plug-in starts no thread of its own.
#include "ask_call.hpp"
#include "ask_command.hpp"
#include "ask_definition.hpp"
#include "qel/sdk/boundary.hpp"
#include "qel/sdk/entry.hpp"
#include "qel/sdk/guard.hpp"
#include "qel/sdk/kept_table.hpp"
#include "qel/sdk/poll_answer.hpp"
#include "qel/sdk/registration.hpp"
#include "qel/sdk/simple_tool.hpp"
#include "qel/sdk/tool_def.hpp"

namespace {

using namespace qel;

sdk::OnceTable& kept_host_table() {
  static auto* table = new sdk::OnceTable;  // never destroyed: callbacks may outlive exit
  return *table;
}

// Built afresh for each callback from the kept table. The sleep hook stays empty, so a waiting
// poll sleeps on the calling thread.
ask::DialogHost dialog_host() {
  ask::DialogHost host;
  host.link = kept_host_table().link();
  return host;
}

// Only stores the call and hands out its token; no dialog opens and no argument rule is checked
// before the first poll.
extern "C" uint64_t start_ask_user(const abi::HostStr* call_id, const abi::HostStr* arguments,
                                   abi::QelFreeFn free_arguments) noexcept {
  return sdk::guarded("ask_user start", [&] {
    std::string id;
    if (call_id != nullptr && call_id->ptr != nullptr && call_id->len != 0) {
      id.assign(call_id->ptr, call_id->len);
    }
    // The arguments are copied before their buffer goes back to the host through free_arguments;
    // reading them after the release would touch freed memory.
    std::string text = arguments != nullptr ? sdk::string_from_host(arguments) : std::string();
    if (arguments != nullptr)
      sdk::release_host_buffer(arguments->ptr, arguments->len, free_arguments);
    auto parsed = json::parse(text);
    // Text that is not JSON is stored as null. The first poll then fails with the error for a
    // missing question, so the start itself reports nothing.
    json::Value stored = parsed ? std::move(parsed).value() : json::Value(nullptr);
    return sdk::HandleRegistry::instance().insert(
        std::make_shared<ask::AskCallState>(std::move(id), std::move(stored)));
  });
}

extern "C" abi::PollResult ask_user_poll(uint64_t token, abi::QelUpdateFn, void*) noexcept {
  return sdk::guarded("ask_user poll", [&] {
    if (token == 0) return sdk::poll_answer(abi::kPollFailed, "null ask handle");
    auto call = sdk::HandleRegistry::instance().get_as<ask::AskCallState>(token);
    if (!call) return sdk::poll_answer(abi::kPollFailed, "invalid or destroyed tool handle");
    // Polls and cancels of one call take turns on this lock, which is held through the host
    // exchange and the pause between polls.
    std::lock_guard<std::mutex> hold(call->lock);
    ask::PollReply reply = ask::ask_poll_locked(*call, dialog_host());
    return sdk::poll_answer(static_cast<abi::PollStatus>(reply.status), std::move(reply.text));
  });
}

extern "C" void ask_user_cancel(uint64_t token) noexcept {
  sdk::guarded("ask_user cancel", [&] {
    auto call = sdk::HandleRegistry::instance().get_as<ask::AskCallState>(token);
    if (!call) return;
    // The flag is set before the lock is taken. A poll that holds the lock in its 25 ms pause sees
    // the flag right after and reports the cancellation; set under the lock, it would only be
    // noticed by a later poll.
    call->request_cancel();
    std::lock_guard<std::mutex> hold(call->lock);
    ask::ask_cancel_locked(*call, dialog_host());
  });
}

extern "C" uint32_t ask_user_command(const abi::HostStr* input, abi::HostStr* reply,
                                     void*) noexcept {
  return sdk::guarded("ask_user command", [&] { return ask::run_ask_user_command(input, reply); });
}

uint32_t register_ask_user(const abi::ToolHostTable* table) {
  if (uint32_t refused = sdk::check_tool_table(table); refused != 0) return refused;
  // A host that cannot take the tool gets nothing: no kept table, no command.
  if (table->register_tool == nullptr) return abi::kRegisterRefused;
  // Kept before the tool is registered, so the link is in place when the first callback asks for
  // it.
  kept_host_table().keep(table);
  const uint32_t status =
      sdk::register_tool(table, "ask_user", ask::kAskUserDescription, ask::ask_user_schema(),
                         start_ask_user, ask_user_poll, ask_user_cancel, sdk::release_tool_call);
  (void)sdk::register_command(
      table, "ask_user",
      "Ask a question through the interactive host UI; requires a TUI, accepts question text or "
      "ask_user JSON, and presents an editor, selector, or Yes/No confirmation",
      ask_user_command);
  return status;
}

}  // namespace

QEL_PLUGIN_ENTRY(register_ask_user)
