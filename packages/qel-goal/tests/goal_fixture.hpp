#pragma once
// One stand-in host with the goal plug-in loaded through its real entry.
//
// The plug-in's unsaved state, pending notice and last signature live as
// long as the process. Each test therefore first drains them into a
// throw-away host (one turn end writes and delivers what waited) and then
// loads the plug-in into its own host, whose first turn end, on an empty
// branch, clears the remembered signature.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qel/harness/plugin_fixture.hpp"
#include "qel/json/json.hpp"
#include "qel/json/member.hpp"

namespace qel::goal::testing {

using json::Value;

constexpr uint32_t kSendUserMessage = 1;
constexpr uint32_t kAppendEntry = 2;
constexpr uint32_t kGetSessionBranch = 20;
constexpr auto kTurnEnd = qel::abi::EventKind::TurnEnd;

using harness::testing::ToolReply;

inline Value parse_json(const std::string& text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : Value();
}

inline int64_t wall_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A stored goal with every field given.
inline Value goal_json(const std::string& title, const std::string& status = "active",
                       const std::string& notes = "", uint32_t turns_used = 0,
                       Value max_turns = Value(), Value deadline = Value(),
                       int64_t started_at = 1000, int64_t updated_at = 2000) {
  Value goal = Value::object();
  goal["title"] = title;
  goal["status"] = status;
  goal["notes"] = notes;
  goal["startedAt"] = started_at;
  goal["updatedAt"] = updated_at;
  goal["turnsUsed"] = turns_used;
  goal["maxTurns"] = std::move(max_turns);
  goal["deadlineMs"] = std::move(deadline);
  return goal;
}

inline Value goals_json(Value active, Value archived = Value::array()) {
  Value goals = Value::object();
  goals["active"] = std::move(active);
  goals["archived"] = std::move(archived);
  return goals;
}

class GoalTest : public harness::testing::PluginTest {
 public:
  explicit GoalTest(harness::HostOptions options = {}) : options_(std::move(options)) {
    options_.action_override = [this](uint32_t action, const std::string& request,
                                      void*) -> std::optional<harness::ActionReply> {
      if (script_) return script_(action, request);
      return std::nullopt;
    };
  }

  void SetUp() override {
    {
      harness::Host drain;
      ASSERT_TRUE(drain.load(QEL_GOAL_PATH).ok());
      drain.send_event(kTurnEnd);
      expect_no_breach(drain);
    }
    BeforeLoad();
    make_host(options_);
    auto loaded = host_->load(QEL_GOAL_PATH);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    ASSERT_EQ(*loaded, 0u);
    ASSERT_EQ(host_->send_event(kTurnEnd), std::vector<uint32_t>{0});
    mark_ = host_->actions().size();
  }
  void TearDown() override { PluginTest::TearDown(); }
  virtual void BeforeLoad() {}

  ToolReply tool(const Value& arguments) {
    return harness::testing::tool_reply(host_->call_tool("goal", arguments));
  }
  // A call that must complete: its text.
  std::string ok_text(const Value& arguments) {
    ToolReply call = tool(arguments);
    EXPECT_EQ(call.status, 1u) << call.text;
    return call.content;
  }
  // A call that must fail: its message.
  std::string error_text(const Value& arguments) {
    ToolReply call = tool(arguments);
    EXPECT_EQ(call.status, 2u) << call.text;
    return call.text;
  }

  // The reply text of one `goal` command.
  std::string command(const std::string& args, void* ctx = nullptr) {
    auto outcome = host_->run_command("goal", args, true, ctx);
    EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error());
    if (!outcome.ok()) return "";
    EXPECT_EQ(outcome->result, 0u);
    Value reply = parse_json(outcome->reply);
    EXPECT_EQ(json::write(reply).rfind(R"({"kind":"message","text":)", 0), 0u) << outcome->reply;
    return reply["text"].get<std::string>();
  }

  void turn() { EXPECT_EQ(host_->send_event(kTurnEnd), std::vector<uint32_t>{0}); }

  void seed(const Value& data) {
    host_->append_session_entry(
        Value{{"type", "custom"}, {"customType", "goal-state"}, {"data", data}});
  }

  std::vector<harness::ActionRecord> new_actions() const {
    auto all = host_->actions();
    return std::vector<harness::ActionRecord>(all.begin() + static_cast<long>(mark_), all.end());
  }
  // Requests of the AppendEntry calls since the mark, parsed.
  std::vector<Value> appends() const {
    std::vector<Value> found;
    for (const auto& action : new_actions()) {
      if (action.action == kAppendEntry) found.push_back(parse_json(action.request));
    }
    return found;
  }
  std::vector<Value> goal_messages() const {
    std::vector<Value> found;
    for (const Value& request : appends()) {
      if (const Value* message = json::find_member(request, "message")) found.push_back(*message);
    }
    return found;
  }
  std::vector<Value> stored_states() const {
    std::vector<Value> found;
    for (const Value& request : appends()) {
      if (json::string_member(request, "customType") != nullptr) found.push_back(request["data"]);
    }
    return found;
  }
  void mark() { mark_ = host_->actions().size(); }

  // The n-th work message since the mark. The command waits for the start
  // thread's send, so it is there, its reply given back, once the command
  // has answered.
  std::optional<harness::ActionRecord> sent_work_message(size_t n = 1) {
    size_t seen = 0;
    for (const auto& action : new_actions()) {
      if (action.action == kSendUserMessage && ++seen == n) return action;
    }
    return std::nullopt;
  }

  std::function<std::optional<harness::ActionReply>(uint32_t action, const std::string& request)>
      script_;
  harness::HostOptions options_;
  size_t mark_ = 0;
};

// The same host without free_buffer: the state lives in .qel/goals.json
// under a scratch working directory.
class GoalFileTest : public GoalTest {
 protected:
  GoalFileTest() : GoalTest(file_options()) {}
  static harness::HostOptions file_options() {
    harness::HostOptions options;
    options.null_slots = {"free_buffer"};
    return options;
  }
  void BeforeLoad() override {
    previous_ = std::filesystem::current_path();
    dir_ = std::filesystem::temp_directory_path() /
           ("qel-goal-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    GoalTest::TearDown();
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path goals_file() const { return dir_ / ".qel" / "goals.json"; }
  void write_goals_file(const std::string& text) {
    std::filesystem::create_directories(dir_ / ".qel");
    std::ofstream(goals_file(), std::ios::binary) << text;
  }
  std::string read_goals_file() const {
    std::ifstream in(goals_file(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  std::filesystem::path previous_;
  std::filesystem::path dir_;
};

}  // namespace qel::goal::testing
