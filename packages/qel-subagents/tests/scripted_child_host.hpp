#pragma once
// A host that runs child agents from a script: GetExecutionContext answers
// the calling session, ChildAgent start names one child, and every poll
// takes the next scripted reply (the last one repeats). Tests may hold a
// request at a gate of their own to order it against the tool's polls.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qel/harness/host.hpp"
#include "qel/harness/plugin_fixture.hpp"
#include "qel/json/json.hpp"
#include "test_gate.hpp"

namespace qel::subagents::testing {

struct ChildScript {
  // Reply to GetExecutionContext; the default is the harness's own session.
  harness::ActionReply context{0, R"({"sessionId":"harness-session","cwd":"/work"})"};
  harness::ActionReply start{0, R"({"childId":"child-1","sessionId":"child-session"})"};
  // One reply per ChildAgent poll; the last repeats; none: "running".
  std::vector<harness::ActionReply> polls;
  // Called on the plug-in's thread before a request is answered ("context",
  // "start", "poll", "cancel", "dispose"), with the 1-based count of that op.
  std::function<void(const std::string& op, int count)> before;
};

// A poll reply of a child that is still running, with its pieces.
harness::ActionReply running(const std::vector<std::string>& deltas = {});
harness::ActionReply done(const json::Value& result, const std::vector<std::string>& deltas = {});
harness::ActionReply reply(uint32_t status, std::string text);

class ScriptedChildHost {
 public:
  explicit ScriptedChildHost(ChildScript script);
  harness::ActionOverride serve();
  // How many requests of `op` were answered so far.
  int count(const std::string& op) const;
  // Waits (up to 5 s) until `op` was answered `times` times.
  bool wait_for(const std::string& op, int times) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

using test_support::Gate;

// A host with the plug-in loaded and the script answering its actions.
class DelegateTask : public harness::testing::PluginTest {
 protected:
  // The shared checks, then the host goes before the script it asks.
  void TearDown() override;
  void load(ChildScript script = {}, harness::HostOptions options = {});

  // A whole call with the harness's __qel; the final status and text.
  harness::ToolOutcome call(const json::Value& arguments, const harness::CallContext& context = {});
  // The ChildAgent and GetExecutionContext requests, in order.
  std::vector<harness::ActionRecord> child_actions() const;
  std::vector<std::string> child_ops() const;
  // Waits (up to 5 s) until `op` is the last request the host recorded and
  // the plug-in has given back every reply it was handed. A worker left
  // running after a cancel or a release is then done with the host, which
  // the test may destroy: the reply buffers die with it.
  bool settled_after(const std::string& op) const;
  // Starts task "t" in the background with a __qel naming `runtime_handle`.
  Result<uint64_t> start_task(int runtime_handle);

  std::unique_ptr<ScriptedChildHost> children_;
};

using harness::testing::tool_reply;

}  // namespace qel::subagents::testing
