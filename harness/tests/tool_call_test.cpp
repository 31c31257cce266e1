#include <filesystem>

#include "test_support.hpp"

namespace qel::harness::testing {
namespace {

class ToolCalls : public ::testing::Test {
 protected:
  void SetUp() override { load_ok(host, kWellBehaved); }
  Host host;
};

TEST_F(ToolCalls, WritesTheInvocationContextReplacingAForgedOne) {
  const Value arguments = {{"x", 1}, {"__qel", {{"runtimeHandle", 999}, {"sessionId", "forged"}}}};
  CallContext context;
  context.session_id = "s-1";
  context.runtime_key = "key-1";
  auto outcome = host.call_tool("echo", arguments, context);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->status, 1u);
  const Value seen = tool_reply(*outcome).details["arguments"];
  EXPECT_EQ(seen["x"], 1);
  const Value& qel = seen["__qel"];
  EXPECT_EQ(qel["sessionId"], "s-1");
  EXPECT_EQ(qel["runtimeKey"], "key-1");
  EXPECT_EQ(qel["cwd"], std::filesystem::current_path().string());
  ASSERT_TRUE(qel["runtimeHandle"].is_number_unsigned());
  EXPECT_NE(qel["runtimeHandle"], 999);
  EXPECT_NE(qel["runtimeHandle"], 0);
  EXPECT_TRUE(host.breaches().empty());
}

TEST_F(ToolCalls, EachCallGetsAFreshHandleUnlessGiven) {
  auto handle_of = [&](const CallContext& context) {
    auto outcome = host.call_tool("echo", Value::object(), context);
    return tool_reply(*outcome).details["arguments"]["__qel"]["runtimeHandle"];
  };
  const Value first = handle_of({});
  const Value second = handle_of({});
  EXPECT_NE(first, second);
  CallContext given;
  given.runtime_handle = 4242;
  given.cwd = "/tmp/work";
  auto outcome = host.call_tool("echo", Value::object(), given);
  const Value qel = tool_reply(*outcome).details["arguments"]["__qel"];
  EXPECT_EQ(qel["runtimeHandle"], 4242);
  EXPECT_EQ(qel["cwd"], "/tmp/work");
}

TEST_F(ToolCalls, ArgumentsThatAreNoObjectPassUnchanged) {
  for (const Value& arguments : {Value::array({1, 2}), Value("text"), Value()}) {
    auto outcome = host.call_tool("echo", arguments);
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(tool_reply(*outcome).details["arguments"], arguments);
  }
}

TEST_F(ToolCalls, OmitSendsNoContextAndDropsAForgedOne) {
  CallContext context;
  context.omit = true;
  auto outcome =
      host.call_tool("echo", Value{{"__qel", {{"runtimeHandle", 5}}}, {"y", 2}}, context);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(tool_reply(*outcome).details["arguments"], (Value{{"y", 2}}));
}

TEST_F(ToolCalls, RecordsEveryPollAndTheProgressTexts) {
  std::vector<uint32_t> seen;
  CallContext context;
  context.on_poll = [&](const PollOutcome& poll) { seen.push_back(poll.status); };
  auto outcome = host.call_tool("echo", Value::object(), context);
  ASSERT_TRUE(outcome.ok());
  ASSERT_EQ(outcome->polls.size(), 2u);
  EXPECT_EQ(outcome->polls[0].status, 0u);
  EXPECT_EQ(outcome->polls[0].text, "step 1");
  EXPECT_EQ(outcome->polls[0].progress, std::vector<std::string>{"working"});
  EXPECT_EQ(outcome->polls[1].status, 1u);
  EXPECT_EQ(seen, (std::vector<uint32_t>{0, 1}));
}

TEST_F(ToolCalls, FailedToolIsAValidOutcome) {
  auto outcome = host.call_tool("act", Value{{"fail", true}});
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->status, 2u);
  EXPECT_EQ(outcome->text, "act failed on purpose");
}

TEST_F(ToolCalls, GivesUpAfterMaxPolls) {
  auto outcome = host.call_tool("echo", Value::object(), {}, 1);
  ASSERT_FALSE(outcome.ok());
  EXPECT_NE(outcome.error().find("still running after 1 polls"), std::string::npos);
  EXPECT_TRUE(host.breaches().empty());
}

TEST_F(ToolCalls, SingleStepsDriveTheProtocol) {
  auto token = host.start("echo", R"({"a":1})");
  ASSERT_TRUE(token.ok());
  EXPECT_NE(*token, 0u);
  EXPECT_EQ(host.poll("echo", *token)->status, 0u);
  ASSERT_TRUE(host.cancel("echo", *token).ok());
  auto cancelled = host.poll("echo", *token);
  EXPECT_EQ(cancelled->status, 2u);
  EXPECT_EQ(cancelled->text, "echo cancelled");
  ASSERT_TRUE(host.release("echo", *token).ok());
  EXPECT_EQ(host.poll("echo", *token)->text, "invalid or destroyed tool handle");
  EXPECT_TRUE(host.breaches().empty());
}

TEST_F(ToolCalls, RawArgumentsAndNoFreeFunction) {
  // Without a free function the plug-in cannot release the text; the host keeps it.
  auto token = host.start("echo", "not json", "call-x", false);
  ASSERT_TRUE(token.ok());
  (void)host.poll("echo", *token);
  auto done = host.poll("echo", *token);
  EXPECT_EQ(done->status, 1u);
  EXPECT_TRUE(host.breaches().empty());
}

TEST_F(ToolCalls, UnknownToolIsAnError) {
  EXPECT_FALSE(host.call_tool("nope", Value::object()).ok());
  EXPECT_FALSE(host.start("nope", "{}").ok());
  EXPECT_FALSE(host.poll("nope", 1).ok());
  EXPECT_FALSE(host.cancel("nope", 1).ok());
  EXPECT_FALSE(host.release("nope", 1).ok());
}

}  // namespace
}  // namespace qel::harness::testing
