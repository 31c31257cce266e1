/*
 * Follows single tool calls through start, poll, cancel and release, and checks which arguments
 * and context reach the tool. A start yields the token that the later steps name; a poll here
 * answers status 1 with the result or status 2 with an error text. Tokens and call states live in
 * the plug-in, which SetUp loads afresh for each test, so counting begins at one every time.
 */
#include "probe_fixture.hpp"

namespace qel::sdk::testing {
namespace {

using ::testing::ElementsAre;

// Status and text of one poll together, so that a single EXPECT_EQ checks both and a mismatch
// prints both through operator<<.
struct Answer {
  uint32_t status;
  std::string text;
  bool operator==(const Answer&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Answer& a) {
  return out << a.status << " " << a.text;
}

class ProbeToolTest : public ProbeTest {
 protected:
  void SetUp() override { load_probe(); }
  Answer poll(uint64_t token, const std::string& tool = "probe_simple") {
    auto outcome = host_->poll(tool, token);
    EXPECT_TRUE(outcome.ok()) << outcome.error();
    return outcome.ok() ? Answer{outcome->status, outcome->text} : Answer{};
  }
  uint64_t start(const std::string& raw, bool pass_free = true) {
    auto token = host_->start("probe_simple", raw, "call-1", pass_free);
    EXPECT_TRUE(token.ok()) << token.error();
    // A failed start is recorded and gives 0, which no started call has, as tokens count from one.
    return token.ok() ? *token : 0;
  }
};

TEST_F(ProbeToolTest, TokensCountUpFromOne) {
  EXPECT_EQ(start("{}"), 1u);
  EXPECT_EQ(start("{}"), 2u);
  // Both tools draw on one count, so the worker's token follows the two before it.
  EXPECT_EQ(host_->start("probe_worker", "{}").value(), 3u);
  for (uint64_t token : {1, 2, 3}) (void)host_->release("probe_simple", token);
}

TEST_F(ProbeToolTest, PollAnswersThroughTheCallsLife) {
  EXPECT_EQ(poll(0), (Answer{2, "null probe handle"}));
  EXPECT_EQ(poll(77), (Answer{2, "invalid or destroyed tool handle"}));

  const uint64_t cancelled = start("{}");
  ASSERT_TRUE(host_->cancel("probe_simple", cancelled).ok());
  EXPECT_EQ(poll(cancelled), (Answer{2, "probe cancelled"}));
  // Polled twice because cancellation is a lasting answer, unlike a result, which is given once.
  EXPECT_EQ(poll(cancelled), (Answer{2, "probe cancelled"}));

  const uint64_t finished = start(R"({"x":1})");
  EXPECT_EQ(poll(finished).status, 1u);
  EXPECT_EQ(poll(finished), (Answer{2, "probe polled after completion"}));
  // Cancelling after completion still changes the answer, from polled after completion to
  // cancelled; the token becomes invalid only with its release.
  ASSERT_TRUE(host_->cancel("probe_simple", finished).ok());
  EXPECT_EQ(poll(finished), (Answer{2, "probe cancelled"}));
  ASSERT_TRUE(host_->release("probe_simple", finished).ok());
  EXPECT_EQ(poll(finished), (Answer{2, "invalid or destroyed tool handle"}));

  const uint64_t failing = start(R"({"fail":"no such file"})");
  EXPECT_EQ(poll(failing), (Answer{2, "no such file"}));

  // Cancelling or releasing a token that was never started is no error.
  ASSERT_TRUE(host_->cancel("probe_simple", 999).ok());
  ASSERT_TRUE(host_->release("probe_simple", 999).ok());
  (void)host_->release("probe_simple", cancelled);
  (void)host_->release("probe_simple", failing);
}

TEST_F(ProbeToolTest, ArgumentsThatAreNotJsonReachTheToolAsNull) {
  // Plain text, empty input and JSON cut off midway all start a call; the tool then sees null
  // arguments.
  for (const auto& [raw, pass_free] : std::initializer_list<std::pair<std::string, bool>>{
           {"not json", true}, {"", true}, {"{\"a\":", false}}) {
    const uint64_t token = start(raw, pass_free);
    auto outcome = host_->poll("probe_simple", token);
    ASSERT_TRUE(outcome.ok());
    EXPECT_TRUE(tool_reply(0u, outcome->text).details["arguments"].is_null()) << raw;
    (void)host_->release("probe_simple", token);
  }
}

TEST_F(ProbeToolTest, ResultCarriesTheArgumentsAndTheInvocationContext) {
  harness::CallContext context;
  context.cwd = "/work/project";
  context.runtime_handle = 41;
  const auto outcome = call("probe_simple", json::Value::object({{"n", 1}}), context);
  EXPECT_EQ(outcome.status, 1u);
  EXPECT_EQ(tool_reply(outcome).result["content"],
            json::parse(R"([{"type":"text","text":"probe done"}])").value());
  EXPECT_EQ(tool_reply(outcome).details["arguments"]["n"], 1);
  EXPECT_EQ(tool_reply(outcome).details["context"],
            json::parse(R"({"sessionId":"harness-session","cwd":"/work/project",)"
                        R"("runtimeHandle":41,"runtimeKey":"harness-runtime-key"})")
                .value());
}

TEST_F(ProbeToolTest, InvocationContextOfWrongTypesReadsAsAbsent) {
  harness::CallContext omitted;
  omitted.omit = true;
  EXPECT_EQ(tool_reply(call("probe_simple", json::Value::object(), omitted)).details["context"],
            json::parse(R"({"sessionId":null,"cwd":null,"runtimeHandle":null,"runtimeKey":null})")
                .value());

  // Each field is judged on its own: a number for sessionId, an empty cwd and a zero runtimeHandle
  // read as null, while the runtimeKey beside them is kept.
  const uint64_t token =
      start(R"({"__qel":{"sessionId":7,"cwd":"","runtimeHandle":0,"runtimeKey":"k"}})");
  EXPECT_EQ(tool_reply(0u, host_->poll("probe_simple", token)->text).details["context"],
            json::parse(R"({"sessionId":null,"cwd":null,"runtimeHandle":null,"runtimeKey":"k"})")
                .value());
  (void)host_->release("probe_simple", token);
}

}  // namespace
}  // namespace qel::sdk::testing
