/*
 * Tests three layers that talk to the same scripted fake host: call_runtime_action,
 * call_json_runtime_action and read_cli_flag. Each test sets the fake's status and reply, makes a
 * call and compares the result with what the fake recorded. The plain wrapper words its failures
 * itself, the JSON wrapper leaves most wording to callbacks given by the plug-in, and the flag
 * reader turns every failure into no value. The reply buffer must go back to the host whichever
 * way a call ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "fake_host.hpp"
#include "qel/sdk/cli_flag.hpp"
#include "qel/sdk/json_runtime_action.hpp"
#include "qel/sdk/runtime_action.hpp"

namespace qel::sdk {
namespace {

using testing::fake_link;
using testing::fake_runtime;
using testing::FakeRuntime;

constexpr uint32_t kAppendEntry = 2;
constexpr uint32_t kGetActiveTools = 4;
constexpr uint32_t kUiDialog = 17;

// Takes the expected message from the parser itself, so the tests do not depend on its wording.
// The text must fail to parse, since error() is read without a check.
std::string reader_message(std::string_view text) {
  return json::parse(text).error();
}

// Every exchange hands the reply back exactly once, as the host left it.
void expect_released_once(const FakeRuntime& fake) {
  // The wrapper must clear the slot before the call; otherwise a host that writes nothing would
  // leave stray bytes to be read as a reply.
  EXPECT_TRUE(fake.reply_zeroed_on_entry);
  // ASSERT leaves this helper when the count is wrong, which keeps the index below in range. The
  // calling test carries on.
  ASSERT_EQ(fake.released.size(), 1u);
  // Pointer and length must both match: the wrapper may not trim or move the record before it
  // gives it back.
  EXPECT_EQ(fake.released[0].ptr, fake.handed_out.ptr);
  EXPECT_EQ(fake.released[0].len, fake.handed_out.len);
}

struct WrapperCase {
  const char* name;
  uint32_t code;
  FailureWording wording;
  uint32_t status;
  std::string reply;
  // True scripts a host that never fills the slot; false with an empty reply scripts one that does
  // answer, but with no text.
  bool leave_empty;
  std::optional<std::string> error;  // none: success
  // Read only when error is empty, so failure rows may put anything here.
  json::Value value;
};

// Names the case instead of dumping its bytes.
void PrintTo(const WrapperCase& c, std::ostream* out) {
  *out << c.name;
}

class RuntimeWrapperTest : public ::testing::TestWithParam<WrapperCase> {};

// One body serves every row: script the fake, call once, check the release, then compare either
// the error or the value.
TEST_P(RuntimeWrapperTest, AnswersAndReleasesTheReply) {
  const auto& c = GetParam();
  FakeRuntime& fake = fake_runtime();
  fake.status = c.status;
  fake.reply = c.reply;
  fake.leave_reply_empty = c.leave_empty;
  // Passes the code as a plain number. "unused" is the text for a missing runtime, which this link
  // has.
  const auto result = call_runtime_action(fake_link(), c.code, json::Value::object(),
                                          RuntimeTexts{"unused", c.wording});
  EXPECT_EQ(fake.action_calls, 1);
  expect_released_once(fake);
  if (c.error) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), *c.error);
  } else {
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, c.value);
  }
}

// The rows pair status with reply. On failure the reply is passed on as it stands, so " not {json}
// " keeps its spaces, and an empty one gives the Named or Generic wording. On success blank text
// becomes null, and R"( {"entryId":"e1"} )" is parsed despite the spaces around it.
INSTANTIATE_TEST_SUITE_P(
    Replies, RuntimeWrapperTest,
    ::testing::Values(
        WrapperCase{"NamedFailure", kGetActiveTools, FailureWording::Named, 5, "", false,
                    "runtime action GetActiveTools failed", nullptr},
        WrapperCase{"GenericFailure", kAppendEntry, FailureWording::Generic, 5, "", false,
                    "runtime action failed", nullptr},
        WrapperCase{"FailureTextUnchanged", kAppendEntry, FailureWording::Named, 5, " not {json} ",
                    false, " not {json} ", nullptr},
        WrapperCase{"FailureWithReplyLeftEmpty", kGetActiveTools, FailureWording::Named, 1, "",
                    true, "runtime action GetActiveTools failed", nullptr},
        WrapperCase{
            "BlankReplyIsNull", kAppendEntry, FailureWording::Named, 0, "   ", false, {}, nullptr},
        WrapperCase{"UnicodeBlankReplyIsNull",
                    kAppendEntry,
                    FailureWording::Named,
                    0,
                    "\xE3\x80\x80\n\xC2\xA0",
                    false,
                    {},
                    nullptr},
        WrapperCase{
            "ReplyLeftEmptyIsNull", kAppendEntry, FailureWording::Named, 0, "", true, {}, nullptr},
        WrapperCase{"OpenBraceIsInvalid", kAppendEntry, FailureWording::Named, 0, "{", false,
                    "invalid runtime response: " + reader_message("{"), nullptr},
        WrapperCase{"ParsedReply",
                    kAppendEntry,
                    FailureWording::Named,
                    0,
                    R"( {"entryId":"e1"} )",
                    false,
                    {},
                    json::Value::object({{"entryId", "e1"}})},
        WrapperCase{"IllFormedReplyIsRepaired",
                    kAppendEntry,
                    FailureWording::Named,
                    0,
                    "\"a\xFF\"",
                    false,
                    {},
                    json::Value("a\xEF\xBF\xBD")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RuntimeWrapper, SendsCompactRequestWithTheLinkContext) {
  FakeRuntime& fake = fake_runtime();
  json::Value request = json::Value::object();
  // The expected request has no spaces and lists "tools" before "a", in the order the members were
  // set.
  request["tools"] = json::Value::array({"read", "grep"});
  request["a"] = 1;
  // 0x77 is only a marker, to show that the link's context reaches the host unchanged.
  ASSERT_TRUE(call_runtime_action(fake_link(reinterpret_cast<void*>(0x77)), 5, request, {}).ok());
  EXPECT_EQ(fake.last_code, 5u);
  EXPECT_EQ(fake.last_request, R"({"tools":["read","grep"],"a":1})");
  EXPECT_EQ(fake.last_ctx, reinterpret_cast<void*>(0x77));
}

TEST(RuntimeWrapper, WithoutARuntimeNothingIsCalled) {
  FakeRuntime& fake = fake_runtime();
  const RuntimeTexts texts{"plan mode runtime is unavailable"};
  EXPECT_EQ(call_runtime_action(std::nullopt, 4, {}, texts).error(),
            "plan mode runtime is unavailable");
  // A link that exists but has no action function must count as no runtime, not be called through
  // null.
  RuntimeLink no_action = fake_link();
  no_action.runtime_action = nullptr;
  EXPECT_EQ(call_runtime_action(no_action, 4, {}, texts).error(),
            "plan mode runtime is unavailable");
  EXPECT_EQ(fake.action_calls, 0);
  EXPECT_TRUE(fake.released.empty());
}

// A missing free_buffer must not fail the call or be called through null. The buffer then stays
// with the test, which frees it at the end.
TEST(RuntimeWrapper, NullFreeBufferIsSkipped) {
  FakeRuntime& fake = fake_runtime();
  fake.reply = R"({"ok":true})";
  RuntimeLink link = fake_link();
  link.free_buffer = nullptr;
  const auto result = call_runtime_action(link, 2, {}, {});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, json::Value::object({{"ok", true}}));
  EXPECT_TRUE(fake.released.empty());
  std::free(const_cast<char*>(fake.handed_out.ptr));
}

// A plug-in's wording of the failures the JSON wrapper leaves to it.
JsonReplyTexts test_texts(bool not_json_only_after_success) {
  JsonReplyTexts texts;
  texts.unavailable = "test runtime is unavailable";
  // Called with the raw reply. Text from the host wins; the status is worded only when there is
  // none, and as a signed number, so 4294967295 becomes "failed with status -1".
  texts.failed = [](uint32_t status, const std::string& raw_reply) {
    return raw_reply.empty() ? "failed with status " + std::to_string(static_cast<int32_t>(status))
                             : raw_reply;
  };
  // Keeps the status in the message so that a row can show which status the wrapper passed on.
  texts.not_json = [](uint32_t status, const std::string& message) {
    return "not JSON (status " + std::to_string(status) + "): " + message;
  };
  // Decides who words a reply that is not JSON after a failed status: true sends it to failed,
  // false to not_json. After status 0 it goes to not_json either way.
  texts.not_json_only_after_success = not_json_only_after_success;
  return texts;
}

struct JsonCase {
  const char* name;
  bool not_json_only_after_success;
  uint32_t status;
  std::string reply;
  // None means success; an empty string is a real expected error, as in FailedEmptyErrorString.
  std::optional<std::string> error;
};

// Names the case instead of dumping its bytes.
void PrintTo(const JsonCase& c, std::ostream* out) {
  *out << c.name;
}

class JsonWrapperTest : public ::testing::TestWithParam<JsonCase> {};

// The release is checked before the result, so it holds for each row, failed or not.
TEST_P(JsonWrapperTest, PicksTheErrorAndLeavesTheRestToThePlugin) {
  const auto& c = GetParam();
  FakeRuntime& fake = fake_runtime();
  fake.status = c.status;
  fake.reply = c.reply;
  const auto result = call_json_runtime_action(fake_link(), kUiDialog, {},
                                               test_texts(c.not_json_only_after_success));
  expect_released_once(fake);
  if (c.error) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), *c.error);
  } else {
    ASSERT_TRUE(result.ok()) << result.error();
    // Success must return the whole parsed reply, so the expected value is parsed from the same
    // text.
    EXPECT_EQ(*result, json::parse(c.reply).value());
  }
}

// Empty text is a parse error here, while call_runtime_action reads it as null.
const std::string kEmptyMessage = reader_message("");
const std::string kBraceMessage = reader_message("{");

// After a failed status, a string under "error" becomes the message even when it is empty, and no
// callback is used. An "error" of 7 is no string, so failed gets the raw {"error":7}. Status 2
// with "{" and the switch on gives "{" from failed; status 5 with "" and the switch off gives the
// not_json text. After status 0 an "error" member is plain data.
INSTANTIATE_TEST_SUITE_P(
    Replies, JsonWrapperTest,
    ::testing::Values(
        JsonCase{"FailedEmpty", true, 3, "", "failed with status 3"},
        JsonCase{"FailedStatusPassedOn", true, 4294967295u, "", "failed with status -1"},
        JsonCase{"FailedRawText", true, 3, "busy", "busy"},
        JsonCase{"FailedJsonWithoutError", true, 3, R"({"x":1})", R"({"x":1})"},
        JsonCase{"FailedErrorString", true, 3, R"({"error":"nope"})", "nope"},
        JsonCase{"FailedEmptyErrorString", false, 1, R"({"error":""})", ""},
        JsonCase{"FailedErrorNotAString", false, 1, R"({"error":7})", R"({"error":7})"},
        JsonCase{"NotJsonAfterSuccess", true, 0, "{", "not JSON (status 0): " + kBraceMessage},
        JsonCase{"EmptyAfterSuccess", true, 0, "", "not JSON (status 0): " + kEmptyMessage},
        JsonCase{"NotJsonAfterFailure", false, 5, "", "not JSON (status 5): " + kEmptyMessage},
        JsonCase{"NotJsonAfterFailureIsTheFailure", true, 2, "{", "{"},
        JsonCase{"ErrorIgnoredAfterSuccess", true, 0, R"({"error":"x"})", {}},
        JsonCase{"Reply", false, 0, R"({"text":"hi"})", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonWrapper, WithoutARuntimeNothingIsCalled) {
  FakeRuntime& fake = fake_runtime();
  EXPECT_EQ(call_json_runtime_action(std::nullopt, 24, {}, test_texts(false)).error(),
            "test runtime is unavailable");
  EXPECT_EQ(fake.action_calls, 0);
}

// Named codes give their name; 23 and 30 have none and give an empty string.
TEST(RuntimeActionName, NamesTheNumberedActions) {
  EXPECT_EQ(runtime_action_name(0), "SendMessage");
  EXPECT_EQ(runtime_action_name(4), "GetActiveTools");
  EXPECT_EQ(runtime_action_name(16), "GetCliFlag");
  EXPECT_EQ(runtime_action_name(20), "GetSessionBranch");
  EXPECT_EQ(runtime_action_name(22), "UiComponent");
  EXPECT_EQ(runtime_action_name(23), "");
  EXPECT_EQ(runtime_action_name(30), "");
}

// Only true and non-empty strings other than "false", in whatever case is tried here, count as
// set. So "0" and "no" are true, while the number 1, null, an array and a missing value are false.
TEST(FlagTruthy, ReadsFlagValues) {
  struct Case {
    std::optional<json::Value> value;
    bool expected;
  };
  const Case cases[] = {
      {json::Value(true), true},     {json::Value(false), false},   {json::Value("FALSE"), false},
      {json::Value("False"), false}, {json::Value("false"), false}, {json::Value("0"), true},
      {json::Value("no"), true},     {json::Value(""), false},      {json::Value("falsey"), true},
      {json::Value(1), false},       {json::Value(nullptr), false}, {json::Value::array(), false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    // An absent value has nothing to dump, so the failure message says "none" instead.
    EXPECT_EQ(flag_truthy(c.value), c.expected) << (c.value ? c.value->dump() : "none");
  }
}

TEST(ReadCliFlag, AsksByNameAndTreatsEveryFailureAsNoValue) {
  FakeRuntime& fake = fake_runtime();
  fake.reply = R"({"value":"on"})";
  // The answer is the "value" member alone, not the object around it.
  EXPECT_EQ(read_cli_flag(fake_link(), "bypass"), json::Value("on"));
  EXPECT_EQ(fake.last_code, 16u);
  EXPECT_EQ(fake.last_request, R"({"name":"bypass"})");

  // Each row breaks one step: a failed status despite a good value, bad JSON, no "value" member,
  // no text, and JSON that is not an object.
  for (const auto& [status, reply] : std::initializer_list<std::pair<uint32_t, std::string>>{
           {1, R"({"value":true})"}, {0, "{"}, {0, R"({"other":1})"}, {0, ""}, {0, "[true]"}}) {
    // Asks for the fake anew in each round, so the release count below covers one call only.
    FakeRuntime& scripted = fake_runtime();
    scripted.status = status;
    scripted.reply = reply;
    // Tests that no value came back, not that a value is false. A returned true or false would
    // fail here alike.
    EXPECT_FALSE(read_cli_flag(fake_link(), "bypass")) << reply;
    EXPECT_EQ(scripted.released.size(), 1u);
  }
  // No link is treated as one more way to have no value, not as an error.
  EXPECT_FALSE(read_cli_flag(std::nullopt, "bypass"));
}

}  // namespace
}  // namespace qel::sdk
