/*
 * Runs call_runtime_action against a scripted fake host. A test takes the fake from
 * fake_runtime(), sets the status and reply it will give, makes the call through fake_link(), and
 * then checks both the result and what the fake recorded. The reply buffer belongs to the host, so
 * the checks also cover its way back through free_buffer, after failures as well as successes.
 */
#include "qel/sdk/runtime_action.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "fake_host.hpp"

namespace qel::sdk {
namespace {

using testing::expect_released_once;
using testing::fake_link;
using testing::fake_runtime;
using testing::FakeRuntime;
using testing::reader_message;

// Sent as raw codes. The second must agree with the name table, because a Named failure spells out
// GetActiveTools.
constexpr uint32_t kAppendEntry = 2;
constexpr uint32_t kGetActiveTools = 4;

struct WrapperCase {
  // Also becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  uint32_t code;
  FailureWording wording;
  uint32_t status;
  std::string reply;
  // Makes the fake leave the reply slot untouched, which is not the same as handing out a buffer
  // with no text.
  bool leave_empty;
  std::optional<std::string> error;  // none: success
  // Compared only on success; the failure rows pass nullptr as a filler.
  json::Value value;
};

// Names the case instead of dumping its bytes.
void PrintTo(const WrapperCase& c, std::ostream* out) {
  *out << c.name;
}

class RuntimeWrapperTest : public ::testing::TestWithParam<WrapperCase> {};

TEST_P(RuntimeWrapperTest, AnswersAndReleasesTheReply) {
  const auto& c = GetParam();
  FakeRuntime& fake = fake_runtime();
  fake.status = c.status;
  fake.reply = c.reply;
  fake.leave_reply_empty = c.leave_empty;
  // The link has a runtime, so the text "unused" must not turn up in any error.
  const auto result = call_runtime_action(fake_link(), abi::RuntimeAction{c.code},
                                          json::Value::object(), RuntimeTexts{"unused", c.wording});
  EXPECT_EQ(fake.action_calls, 1);
  // Checked before the result, since the reply must go back whether the call failed or not.
  expect_released_once(fake);
  if (c.error) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), *c.error);
  } else {
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, c.value);
  }
}

// A nonzero status makes the reply text the error, spaces included; only an empty reply falls back
// to the wording, as status 5 with "" gives "runtime action GetActiveTools failed". With status 0
// a blank or absent reply reads as null, "{" is a parse error, and a stray \xFF byte is replaced
// before parsing instead of failing the call.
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
  // "tools" is set before "a" and must be sent in that order: members keep their insertion order
  // and are not sorted.
  request["tools"] = json::Value::array({"read", "grep"});
  request["a"] = 1;
  ASSERT_TRUE(call_runtime_action(fake_link(reinterpret_cast<void*>(0x77)), abi::RuntimeAction{5},
                                  request, {})
                  .ok());
  EXPECT_EQ(fake.last_code, 5u);
  EXPECT_EQ(fake.last_request, R"({"tools":["read","grep"],"a":1})");
  EXPECT_EQ(fake.last_ctx, reinterpret_cast<void*>(0x77));
}

// There are two ways to have no runtime: no link at all, or a link whose runtime_action is null.
// Both give the caller's own text and leave the fake untouched.
TEST(RuntimeWrapper, WithoutARuntimeNothingIsCalled) {
  FakeRuntime& fake = fake_runtime();
  const RuntimeTexts texts{"plan mode runtime is unavailable"};
  EXPECT_EQ(call_runtime_action(std::nullopt, abi::RuntimeAction{4}, {}, texts).error(),
            "plan mode runtime is unavailable");
  RuntimeLink no_action = fake_link();
  no_action.runtime_action = nullptr;
  EXPECT_EQ(call_runtime_action(no_action, abi::RuntimeAction{4}, {}, texts).error(),
            "plan mode runtime is unavailable");
  EXPECT_EQ(fake.action_calls, 0);
  EXPECT_TRUE(fake.released.empty());
}

TEST(RuntimeWrapper, NullFreeBufferIsSkipped) {
  FakeRuntime& fake = fake_runtime();
  fake.reply = R"({"ok":true})";
  RuntimeLink link = fake_link();
  // With no way to give the buffer back, the call must still succeed and simply leave it
  // allocated.
  link.free_buffer = nullptr;
  const auto result = call_runtime_action(link, abi::RuntimeAction{2}, {}, {});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, json::Value::object({{"ok", true}}));
  EXPECT_TRUE(fake.released.empty());
  // Nobody else released the buffer, so the test frees it to keep the leak checker quiet.
  std::free(const_cast<char*>(fake.handed_out.ptr));
}

TEST(RuntimeActionName, NamesTheNumberedActions) {
  EXPECT_EQ(runtime_action_name(abi::RuntimeAction{0}), "SendMessage");
  EXPECT_EQ(runtime_action_name(abi::RuntimeAction{4}), "GetActiveTools");
  EXPECT_EQ(runtime_action_name(abi::RuntimeAction{16}), "GetCliFlag");
  EXPECT_EQ(runtime_action_name(abi::RuntimeAction{20}), "GetSessionBranch");
  EXPECT_EQ(runtime_action_name(abi::RuntimeAction{22}), "UiComponent");
  // A code without a name gives an empty string, not an error.
  EXPECT_EQ(runtime_action_name(abi::RuntimeAction{23}), "");
  EXPECT_EQ(runtime_action_name(abi::RuntimeAction{30}), "");
}

}  // namespace
}  // namespace qel::sdk
