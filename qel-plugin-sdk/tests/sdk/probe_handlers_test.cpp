/*
 * Checks what the probe's event, command and prompt handlers make of the input the host hands
 * them. SetUp loads the probe first; events are then judged by the status request the probe sends
 * back, commands by their reply and recorded action, and the prompt hook by the text it returns.
 * Expected JSON is mostly compared as exact text, so key order counts.
 */
#include "probe_fixture.hpp"

namespace qel::sdk::testing {
namespace {

using ::testing::ElementsAre;

class ProbeHandlersTest : public ProbeTest {
 protected:
  void SetUp() override { load_probe(); }
  // What the probe's accessors read from one event.
  json::Value seen(uint32_t kind, const std::string& a, const std::string& b = "",
                   const std::string& c = "") {
    EXPECT_THAT(host_->send_event(kind, a, b, c), ElementsAre(0u));
    const json::Value requests = status_requests();
    // Requests pile up over a test, so the last one is taken as the answer to the event just sent;
    // with none at all, a null value comes back.
    return requests.empty() ? json::Value() : requests.back();
  }
};

TEST_F(ProbeHandlersTest, EventAccessorsReadTheTextsOfTheirKinds) {
  struct Case {
    uint32_t kind;
    const char* expected;
  };
  const Case cases[] = {
      {21, R"({"kind":21,"text":"A","other":null,"call":null})"},
      {3, R"({"kind":3,"text":null,"other":"A","call":null})"},
      {28, R"({"kind":28,"text":null,"other":"A","call":null})"},
      {24, R"({"kind":24,"text":null,"other":null,"call":["A","B","C"]})"},
      {2, R"({"kind":2,"text":null,"other":null,"call":null})"},
      {8, R"({"kind":8,"text":null,"other":null,"call":null})"},
  };
  // Each kind gets the same three texts, so one read into the wrong field shows: kind 3 must give
  // A as other, not as text.
  for (const auto& c : cases) {
    EXPECT_EQ(json::write(seen(c.kind, "A", "B", "C")), c.expected) << c.kind;
  }
}

TEST_F(ProbeHandlersTest, ToolCallEventWithoutANameGivesAnEmptyName) {
  EXPECT_EQ(json::write(seen(29, "call-9", "", "{\"cmd\":\"ls\"}")["call"]),
            R"(["call-9","","{\"cmd\":\"ls\"}"])");
  // The lone byte FF is not valid UTF-8 and comes out as the replacement character, bytes EF BF
  // BD.
  EXPECT_EQ(json::write(seen(21, "a\xFF")["text"]), "\"a\xEF\xBF\xBD\"");
}

TEST_F(ProbeHandlersTest, CommandRepliesAndActsWithItsContext) {
  void* const ctx = reinterpret_cast<void*>(0xC0);
  const auto outcome = host_->run_command("probe", "hello", true, ctx);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->result, 0u);
  EXPECT_TRUE(outcome->reply_written);
  EXPECT_EQ(outcome->reply,
            R"({"kind":"message","text":"probe hello","details":{"args":"hello"}})");
  ASSERT_EQ(host_->actions().size(), 1u);
  EXPECT_EQ(host_->actions()[0].ctx, ctx);
  EXPECT_EQ(host_->actions()[0].request, R"({"command":"hello"})");
}

TEST_F(ProbeHandlersTest, CommandWithoutReplySlotAnswersOneAndDoesNothing) {
  const auto outcome = host_->run_command("probe", "hello", false);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->result, 1u);
  EXPECT_FALSE(outcome->reply_written);
  EXPECT_TRUE(host_->actions().empty());
}

TEST_F(ProbeHandlersTest, CommandInputThatIsNotJsonHasNoArguments) {
  // No JSON at all, a number for args, and an args string with invalid UTF-8 all read as null, and
  // the command still replies.
  for (const std::string raw : {"hello", "{\"args\":7}", "{\"args\":\"a\xFF\"}"}) {
    const auto outcome = host_->run_command_raw("probe", raw);
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome->reply,
              R"json({"kind":"message","text":"probe (none)","details":{"args":null}})json")
        << raw;
  }
}

TEST_F(ProbeHandlersTest, PromptHookReadsItsRequestAsJson) {
  EXPECT_EQ(host_->prompt_hook("not json").value(), "{}");
  EXPECT_EQ(host_->prompt_hook("{}").value(), "{}");
  // Only a request with a systemPrompt gets the guide, appended after a blank line; the two above
  // answer an empty object.
  EXPECT_EQ(host_->prompt_hook(R"({"systemPrompt":"Be brief."})").value(),
            R"({"systemPrompt":"Be brief.\n\nprobe guide"})");
}

}  // namespace
}  // namespace qel::sdk::testing
