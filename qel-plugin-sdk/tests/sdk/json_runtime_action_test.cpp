/*
 * Runs JSON runtime actions against the fake host and checks what the caller gets back, either the
 * parsed reply or one error text. The plug-in's wording comes in as callbacks, and the table of
 * cases varies status, reply and the not_json_only_after_success switch to show which wording
 * wins. Whenever the host was called, its reply buffer must also have gone back once.
 */
#include "qel/sdk/json_runtime_action.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fake_host.hpp"

namespace qel::sdk {
namespace {

using testing::expect_released_once;
using testing::fake_link;
using testing::fake_runtime;
using testing::FakeRuntime;
using testing::reader_message;

constexpr auto kUiDialog = abi::RuntimeAction::UiDialog;

// A plug-in's wording of the failures the JSON wrapper leaves to it.
JsonReplyTexts test_texts(bool not_json_only_after_success) {
  JsonReplyTexts texts;
  texts.unavailable = "test runtime is unavailable";
  texts.failed = [](uint32_t status, const std::string& raw_reply) {
    // The cast shows a status with its top bit set as negative: 4294967295 reads as -1.
    return raw_reply.empty() ? "failed with status " + std::to_string(static_cast<int32_t>(status))
                             : raw_reply;
  };
  // The status is part of the text so that a case shows which one the callback was given, such as
  // 0 or 5.
  texts.not_json = [](uint32_t status, const json::ReadFault& fault) {
    return "not JSON (status " + std::to_string(status) + "): " + fault.at_byte();
  };
  // Decides who words a failed status whose reply is not JSON. With true it goes to failed, so
  // status 2 with "{" gives "{"; with false it goes to not_json, so status 5 with an empty reply
  // gives the text for "not JSON (status 5)".
  texts.not_json_only_after_success = not_json_only_after_success;
  return texts;
}

struct JsonCase {
  const char* name;
  bool not_json_only_after_success;
  uint32_t status;
  std::string reply;
  // Nothing here means the call must succeed and return the parsed reply.
  std::optional<std::string> error;
};

// Names the case instead of dumping its bytes.
void PrintTo(const JsonCase& c, std::ostream* out) {
  *out << c.name;
}

class JsonWrapperTest : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonWrapperTest, PicksTheErrorAndLeavesTheRestToThePlugin) {
  const auto& c = GetParam();
  FakeRuntime& fake = fake_runtime();
  fake.status = c.status;
  fake.reply = c.reply;
  const auto result = call_json_runtime_action(fake_link(), kUiDialog, {},
                                               test_texts(c.not_json_only_after_success));
  // Checked ahead of the result because the buffer must go back on the error paths as well.
  expect_released_once(fake);
  if (c.error) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), *c.error);
  } else {
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, json::parse(c.reply).value());
  }
}

// Taken from the reader itself, so the cases do not depend on how it words its messages.
const std::string kEmptyMessage = reader_message("");
const std::string kBraceMessage = reader_message("{");

// In a failed reply a string under "error" is the message, even an empty one; 7 is not a string,
// so there the raw reply goes to failed. After status 0 the "error" key has no effect and the
// whole object is the result.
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

TEST(JsonWrapper, TheTextsGetTheFaultWithItsPlace) {
  FakeRuntime& fake = fake_runtime();
  fake.status = 0;
  fake.reply = "{\n  \"a\" 1}";
  JsonReplyTexts texts = test_texts(false);
  texts.not_json = [](uint32_t, const json::ReadFault& fault) {
    return std::to_string(fault.offset) + " " + std::to_string(fault.line) + ":" +
           std::to_string(fault.column) + " " + fault.reason;
  };
  const auto result = call_json_runtime_action(fake_link(), kUiDialog, {}, texts);
  expect_released_once(fake);
  ASSERT_FALSE(result.ok());
  const auto fault = json::parse_located(fake.reply).fault();
  EXPECT_EQ(result.error(), "8 2:7 " + fault.reason);
}

// The plug-in's unavailable text is the whole error, and the call counter at 0 shows that the host
// was not reached.
TEST(JsonWrapper, WithoutARuntimeNothingIsCalled) {
  FakeRuntime& fake = fake_runtime();
  EXPECT_EQ(
      call_json_runtime_action(std::nullopt, abi::RuntimeAction::ChildAgent, {}, test_texts(false))
          .error(),
      "test runtime is unavailable");
  EXPECT_EQ(fake.action_calls, 0);
}

}  // namespace
}  // namespace qel::sdk
