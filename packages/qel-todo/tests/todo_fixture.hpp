#pragma once
// One stand-in host with the todo plug-in loaded through its real entry.
//
// The plug-in's state lives as long as it is loaded, and its first kept
// host table stays; the tests of the suite share a process, so each loads a
// private copy of the plug-in and starts by restoring from its own empty
// branch (event 2).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel/harness/plugin_fixture.hpp"
#include "qel/json/json.hpp"

namespace qel::todo::testing {

constexpr uint32_t kAppendEntry = 2;
constexpr uint32_t kGetSessionBranch = 20;

using harness::testing::ToolReply;

// The todos reply for an operation that failed with `error`.
inline std::string sdk_reply_error(const std::string& error) {
  return json::write(
      json::Value{{"kind", "message"}, {"text", "Error: " + error}, {"error", error}});
}

class TodoTest : public harness::testing::PluginTest {
 protected:
  explicit TodoTest(harness::HostOptions options = {}) : options_(std::move(options)) {
    options_.action_override = [this](uint32_t action, const std::string& request,
                                      void*) -> std::optional<harness::ActionReply> {
      if (script_) return script_(action, request);
      return std::nullopt;
    };
  }

  void SetUp() override {
    make_host(options_);
    ASSERT_EQ(load_plugin(QEL_TODO_PATH, {}, /*fresh_copy=*/true), 0u);
    ASSERT_EQ(host_->send_event(2), std::vector<uint32_t>{0});
    mark_ = host_->actions().size();
  }

  ToolReply call(const json::Value& arguments) {
    return harness::testing::tool_reply(host_->call_tool("todo", arguments));
  }

  ToolReply call_raw(const std::string& raw) {
    auto token = host_->start("todo", raw);
    EXPECT_TRUE(token.ok());
    ToolReply result;
    if (!token.ok()) return result;
    auto polled = host_->poll("todo", *token);
    EXPECT_TRUE(polled.ok());
    EXPECT_TRUE(host_->release("todo", *token).ok());
    if (!polled.ok()) return result;
    return harness::testing::tool_reply(*polled);
  }

  // A call that must complete; its result text.
  std::string ok_text(const json::Value& arguments) {
    ToolReply result = call(arguments);
    EXPECT_EQ(result.status, 1u) << result.text;
    return result.content;
  }
  // A call that must fail; its message.
  std::string error_text(const json::Value& arguments) {
    ToolReply result = call(arguments);
    EXPECT_EQ(result.status, 2u) << result.text;
    return result.text;
  }

  harness::CommandOutcome todos() {
    auto outcome = host_->run_command("todos", "");
    EXPECT_TRUE(outcome.ok());
    return outcome.ok() ? *outcome : harness::CommandOutcome{};
  }

  // Runtime actions since the test's start.
  std::vector<harness::ActionRecord> new_actions() const {
    auto all = host_->actions();
    return std::vector<harness::ActionRecord>(all.begin() + static_cast<long>(mark_), all.end());
  }
  size_t appends() const {
    size_t count = 0;
    for (const auto& action : new_actions()) count += action.action == kAppendEntry ? 1 : 0;
    return count;
  }

  void add_branch_entry(const json::Value& data) {
    host_->append_session_entry(
        json::Value{{"type", "custom"}, {"customType", "todo-state"}, {"data", data}});
  }

  // Answers runtime actions before the built-in session does (none: the session answers).
  std::function<std::optional<harness::ActionReply>(uint32_t action, const std::string& request)>
      script_;
  harness::HostOptions options_;
  size_t mark_ = 0;
};

}  // namespace qel::todo::testing
