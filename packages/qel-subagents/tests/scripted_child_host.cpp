/*
 * Answers a plug-in's host requests from a ChildScript and gives the DelegateTask fixture its
 * helpers around that. load() hands the closure from serve() to the host before the plug-in is
 * loaded; from then on a matching request passes the script's hook, gets its reply and is counted,
 * and waiting tests are woken. The closure and ScriptedChildHost share one State, whose counts are
 * guarded by its mutex. The fixture's other helpers read the host's own record of actions instead,
 * to check order and completion.
 */
#include "scripted_child_host.hpp"

#include <chrono>
#include <map>
#include <thread>

namespace qel::subagents::testing {

constexpr uint32_t kGetExecutionContext = 23;
constexpr uint32_t kChildAgent = 24;

harness::ActionReply running(const std::vector<std::string>& deltas) {
  json::Value reply{{"deltas", deltas}, {"status", "running"}};
  return {0, json::write(reply)};
}

harness::ActionReply done(const json::Value& result, const std::vector<std::string>& deltas) {
  json::Value reply{{"deltas", deltas}, {"status", "done"}, {"result", result}};
  return {0, json::write(reply)};
}

harness::ActionReply reply(uint32_t status, std::string text) {
  return {status, std::move(text)};
}

// The script is filled in by the constructor, before serve() can hand out a closure, and only read
// afterwards, so it is used without the lock. The counts change while requests are served and need
// it.
struct ScriptedChildHost::State {
  ChildScript script;
  mutable std::mutex lock;
  mutable std::condition_variable changed;
  std::map<std::string, int> counts;

  int note(const std::string& op) {
    std::lock_guard guard(lock);
    return ++counts[op];
  }
  void answered() { changed.notify_all(); }
};

ScriptedChildHost::ScriptedChildHost(ChildScript script) : state_(std::make_shared<State>()) {
  state_->script = std::move(script);
}

harness::ActionOverride ScriptedChildHost::serve() {
  // The closure holds its own reference, so State stays alive for as long as the host keeps the
  // closure, even if the ScriptedChildHost is gone.
  std::shared_ptr<State> state = state_;
  return [state](uint32_t action, const std::string& request,
                 void*) -> std::optional<harness::ActionReply> {
    std::string op;
    if (action == kGetExecutionContext) {
      op = "context";
    } else if (action == kChildAgent) {
      // A request that does not parse, is no object or has no string "op" becomes "?". It is still
      // counted under that name and answered with the default reply.
      auto parsed = json::parse(request);
      op = parsed && parsed->is_object() && parsed->contains("op") && (*parsed)["op"].is_string()
               ? (*parsed)["op"].get<std::string>()
               : "?";
    } else {
      return std::nullopt;
    }
    // Counted only once answered, so a gate in `before` holds the count.
    int count = 0;
    {
      // The lock is dropped again before the hook runs. The hook may block or call count() or
      // wait_for(), which take this same mutex and would deadlock if it were still held.
      std::lock_guard guard(state->lock);
      count = state->counts[op] + 1;
    }
    if (state->script.before) state->script.before(op, count);
    // Ops without a scripted reply, such as "cancel" and "dispose", keep this status 0 and empty
    // object.
    harness::ActionReply answer{0, "{}"};
    if (op == "context") answer = state->script.context;
    if (op == "start") answer = state->script.start;
    if (op == "poll") {
      const auto& polls = state->script.polls;
      if (polls.empty()) {
        answer = running();
      } else {
        // Turns the 1-based count into an index that stops at the last reply: with two replies,
        // counts 1, 2 and 3 give indexes 0, 1 and 1. The empty list is handled above because 0 - 1
        // would wrap around in size_t.
        answer = polls[std::min<size_t>(count, polls.size()) - 1];
      }
    }
    // The count goes up before the notify, so a woken waiter already sees the new number.
    state->note(op);
    state->answered();
    return answer;
  };
}

int ScriptedChildHost::count(const std::string& op) const {
  std::lock_guard guard(state_->lock);
  auto found = state_->counts.find(op);
  return found == state_->counts.end() ? 0 : found->second;
}

// Returns at once if the count has already been reached, and false after the time limit. The
// predicate is checked again on each wake-up, since an answer to any op notifies.
bool ScriptedChildHost::wait_for(const std::string& op, int times) const {
  std::unique_lock guard(state_->lock);
  return state_->changed.wait_for(guard, std::chrono::seconds(5),
                                  [&] { return state_->counts[op] >= times; });
}

// host_ is inherited, so without the reset it would outlive children_, a member of this derived
// class that is destroyed first.
void DelegateTask::TearDown() {
  PluginTest::TearDown();
  host_.reset();
}

// The override has to be in the options before make_host consumes them. A failed ASSERT leaves
// only load(), not the test that called it.
void DelegateTask::load(ChildScript script, harness::HostOptions options) {
  children_ = std::make_unique<ScriptedChildHost>(std::move(script));
  options.action_override = children_->serve();
  make_host(std::move(options));
  ASSERT_EQ(load_plugin(QEL_SUBAGENTS_PATH), 0u);
}

// Fills in "/work" only when the context names no directory. If the call itself cannot be made,
// the test is marked failed but goes on with a default ToolOutcome.
harness::ToolOutcome DelegateTask::call(const json::Value& arguments,
                                        const harness::CallContext& context) {
  harness::CallContext with_cwd = context;
  if (with_cwd.cwd.empty()) with_cwd.cwd = "/work";
  auto outcome = host_->call_tool("delegate_task", arguments, with_cwd);
  EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error());
  return outcome.ok() ? *outcome : harness::ToolOutcome{};
}

std::vector<harness::ActionRecord> DelegateTask::child_actions() const {
  std::vector<harness::ActionRecord> found;
  for (const harness::ActionRecord& record : host_->actions()) {
    if (record.action == kGetExecutionContext || record.action == kChildAgent)
      found.push_back(record);
  }
  return found;
}

// Writes the __qel member by hand, so a test can choose the runtime handle, and returns without
// waiting for a final outcome as call() does.
Result<uint64_t> DelegateTask::start_task(int runtime_handle) {
  return host_->start("delegate_task", json::write(json::Value{{"task", "t"},
                                                               {"__qel",
                                                                {{"sessionId", "harness-session"},
                                                                 {"runtimeHandle", runtime_handle},
                                                                 {"runtimeKey", "k"}}}}));
}

std::vector<std::string> DelegateTask::child_ops() const {
  std::vector<std::string> ops;
  for (const harness::ActionRecord& record : child_actions()) {
    // Context requests are named by their action code, so their body is never parsed.
    if (record.action == kGetExecutionContext) {
      ops.push_back("context");
      continue;
    }
    auto parsed = json::parse(record.request);
    ops.push_back(parsed ? (*parsed)["op"].get<std::string>() : "?");
  }
  return ops;
}

// Looks every 2 ms and tests the condition before the deadline, so a state already settled
// succeeds at once. An empty breach list stands for all replies having been given back; the last
// op alone would not show that.
bool DelegateTask::settled_after(const std::string& op) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    const std::vector<std::string> ops = child_ops();
    if (!ops.empty() && ops.back() == op && host_->breaches().empty()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace qel::subagents::testing
