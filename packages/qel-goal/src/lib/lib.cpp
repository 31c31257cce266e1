// The deliverable's one export: the turn-end counter, the `goal` command
// and the `goal` tool.
#include <memory>
#include <mutex>
#include <optional>

#include "goal_command.hpp"
#include "goal_tool.hpp"
#include "host_access.hpp"
#include "qel/json/json.hpp"
#include "qel/sdk/entry.hpp"
#include "qel/sdk/guard.hpp"
#include "qel/sdk/handle_registry.hpp"
#include "qel/sdk/poll_answer.hpp"
#include "qel/sdk/registration.hpp"
#include "qel/sdk/simple_tool.hpp"
#include "qel/sdk/tool_arguments.hpp"
#include "qel/sdk/tool_def.hpp"
#include "turn_accounting.hpp"

namespace qel::goal {
namespace {

// One tool call: its arguments and the host table current at its start,
// which every poll of the call installs, whichever thread polls.
struct GoalCallRecord : sdk::CallRecordBase {
  GoalCallRecord(json::Value args, std::optional<HostTable> table)
      : arguments(std::move(args)), snapshot(std::move(table)) {}
  // Held for the whole of a poll, so polls of one call run one after another and `completed` needs
  // no atomic.
  std::mutex state_lock;
  json::Value arguments;
  // Empty if no table was current when the call started; const because later polls must see the
  // same table as the first.
  const std::optional<HostTable> snapshot;
  bool completed = false;
};

// Only parses the arguments and registers the record; the action itself runs in the first poll.
// The returned token is the key under which goal_tool_poll finds the record.
extern "C" uint64_t goal_tool_start(const abi::HostStr*, const abi::HostStr* arguments_json,
                                    abi::QelFreeFn free_arguments) noexcept {
  return sdk::guarded("goal_tool_start", [&] {
    json::Value arguments = sdk::take_tool_arguments(arguments_json, free_arguments);
    return sdk::HandleRegistry::instance().insert(
        std::make_shared<GoalCallRecord>(std::move(arguments), current_host_table()));
  });
}

extern "C" abi::PollResult goal_tool_poll(uint64_t token, abi::QelUpdateFn, void*) noexcept {
  return sdk::guarded("goal_tool_poll", [&] {
    static const sdk::PollTexts* texts = new sdk::PollTexts(sdk::PollTexts::for_subject("goal"));
    if (token == 0) return sdk::poll_answer(abi::kPollFailed, texts->null_handle);
    auto record = sdk::HandleRegistry::instance().get_as<GoalCallRecord>(token);
    if (!record) return sdk::poll_answer(abi::kPollFailed, texts->invalid_handle);
    // A second thread polling the same token waits here until the action is done and then finds
    // `completed` set, so the action cannot run twice.
    std::lock_guard guard(record->state_lock);
    ScopedHostTable installed(record->snapshot);
    // Checked before `completed`, so a cancelled call keeps answering with the cancelled text on
    // later polls too, and a call cancelled before its first poll does not touch the goal.
    if (record->cancelled()) {
      record->completed = true;
      return sdk::poll_answer(abi::kPollFailed, texts->cancelled);
    }
    if (record->completed) return sdk::poll_answer(abi::kPollFailed, texts->after_completion);
    // Set before the run: if the action throws, a later poll reports completion instead of
    // repeating changes that may already be stored.
    record->completed = true;
    return sdk::poll_answer(run_goal_tool(record->arguments));
  });
}

// `user` is the runtime context given to subscribe, from which the host table for this event is
// found. The table stays installed only while the turn is counted.
extern "C" uint32_t goal_turn_end(const abi::HostEvent*, void* user) noexcept {
  return sdk::guarded("goal_turn_end", [&]() -> uint32_t {
    ScopedHostTable installed(host_table_for_call(user));
    count_goal_turn();
    return 0;
  });
}

extern "C" uint32_t goal_command_entry(const abi::HostStr* input, abi::HostStr* reply,
                                       void* ctx) noexcept {
  return sdk::guarded("goal_command_entry",
                      [&] { return goal_command_handler(input, reply, ctx); });
}

// The table is checked before anything reads it and kept before the first callback is registered,
// so callbacks can rely on it.
uint32_t register_goal(const abi::ToolHostTable* table) {
  if (uint32_t refused = sdk::check_tool_table(table); refused != 0) return refused;
  detect_child_run();
  keep_host_table(table);
  // Only a status that is present and nonzero stops the registration; an empty result lets it go
  // on.
  if (auto status =
          sdk::subscribe(table, abi::EventKind::TurnEnd, goal_turn_end, table->runtime_ctx);
      status && *status != 0) {
    return *status;
  }
  (void)sdk::register_command(table, "goal", "Show, start, pause, stop, or budget the active goal",
                              goal_command_entry);
  // The tool's registration decides the result reported to the host; the outcome of the command's
  // registration is dropped, so the tool is still offered without it.
  return sdk::register_tool(table, "goal", goal_tool_description(), goal_tool_schema(),
                            goal_tool_start, goal_tool_poll, sdk::cancel_tool_call,
                            sdk::release_tool_call);
}

}  // namespace
}  // namespace qel::goal

QEL_PLUGIN_ENTRY(qel::goal::register_goal)
