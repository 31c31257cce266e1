// The ask_user command through the plug-in's real entry.
#include "ask_fixture.hpp"

namespace qel::ask::testing {
namespace {

// Sends every argument string through one loaded copy of the plug-in and compares the whole reply
// text, so key order and left-out keys count too. A rejected question is still a written reply
// with result 0; the failure shows only in the message.
TEST_F(AskTest, CommandReplies) {
  ASSERT_EQ(load(), 0u);
  struct Case {
    const char* args;
    const char* reply;
  };
  const char* const kNoQuestion =
      R"({"kind":"message","text":"ask_user failed: each question must contain 1-500 characters"})";
  // Text that is not JSON is itself the question, while valid JSON that is not an object, such as
  // 42 or "text", yields no question and fails. Action names match exactly: "Select" falls through
  // to the question check and fails there, while "selected" comes with a question and opens the
  // editor. A value that is not a string selects the empty text, and a batch shows just its first
  // question.
  const Case cases[] = {
      {"Which branch should I use?", R"({"kind":"editor","initialText":""})"},
      {R"({"question":"Pick","options":["a","b"]})",
       R"({"kind":"selector","items":[{"value":"a","label":"a"},{"value":"b","label":"b"}]})"},
      {R"({"question":"Pick","options":[{"title":"a","description":" first "}]})",
       R"({"kind":"selector","items":[{"value":"a","label":"a","description":"first"}]})"},
      {R"({"type":"confirm","summary":"Push now?"})",
       R"({"kind":"selector","items":[{"value":"Yes","label":"Yes","description":"Push now?"},)"
       R"({"value":"No","label":"No"}]})"},
      {R"({"action":"select","value":"b"})", R"({"kind":"message","text":"Selected: b"})"},
      {R"({"action":"input"})", R"({"kind":"message","text":"Selected: "})"},
      {R"({"action":"input","value":3,"question":"q"})",
       R"({"kind":"message","text":"Selected: "})"},
      {R"({"action":"Select","value":"b"})", kNoQuestion},
      {R"({"action":"selected","value":"b","question":"Q"})",
       R"({"kind":"editor","initialText":""})"},
      {"", kNoQuestion},
      {"42", kNoQuestion},
      {R"("text")", kNoQuestion},
      {"true", kNoQuestion},
      {"[]", kNoQuestion},
      {"null", kNoQuestion},
      {R"({"questions":[{"question":"a","suggest":"first"},{"question":"b","options":["x"]}]})",
       R"({"kind":"editor","initialText":"first"})"},
      {R"({"question":"q","placeholder":" typed "})", R"({"kind":"editor","initialText":"typed"})"},
      {R"({"question":"q","displayMode":"side"})",
       R"({"kind":"message","text":"ask_user failed: displayMode must be overlay or inline"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto outcome = host_->run_command("ask_user", c.args);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(outcome->result, 0u);
    EXPECT_TRUE(outcome->reply_written);
    EXPECT_EQ(outcome->reply, c.reply);
  }
  // The command answers through its reply alone; unlike the tool it sends the host no dialog
  // request.
  EXPECT_EQ(host_->actions().size(), 0u);
}

// None of these raw inputs holds a usable string under "args": the byte FF, for one, is not valid
// UTF-8. They must end like an empty argument, not as a failed call.
TEST_F(AskTest, CommandInputsThatCarryNoArgs) {
  ASSERT_EQ(load(), 0u);
  const char* const kNoQuestion =
      R"({"kind":"message","text":"ask_user failed: each question must contain 1-500 characters"})";
  for (const char* raw :
       {"", "not json", R"({"args":5})", R"({"other":"x"})", "[\"args\"]", "{\"args\":\"\xFF\"}"}) {
    SCOPED_TRACE(raw);
    auto outcome = host_->run_command_raw("ask_user", raw);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(outcome->result, 0u);
    EXPECT_EQ(outcome->reply, kNoQuestion);
  }
  // "question" would be a valid question, so the result 1 comes from the false argument, which
  // leaves no place for the reply.
  auto no_slot = host_->run_command("ask_user", "question", false);
  ASSERT_TRUE(no_slot.ok());
  EXPECT_EQ(no_slot->result, 1u);
  EXPECT_FALSE(no_slot->reply_written);
}

}  // namespace
}  // namespace qel::ask::testing
