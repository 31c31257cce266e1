// Conversation messages: each record checks its own role, the value family
// inside the request text, the nesting limit, and the written forms.
#include "qel/ai/message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "value_test_support.hpp"

namespace qel::ai {
namespace {

using testing::kUsage;

using testing::Case;
using testing::value_of;

// Reads a conversation message as the request path does and writes it back.
std::string reread_message(const char* text) {
  // value_of hands over an already parsed value, in which a repeated key has collapsed to its
  // later value. That is why repeated keys in these cases are never reported as failures.
  auto message = read_message(value_of(text));
  // The failure travels in the same string as a success, so one comparison covers both outcomes.
  // Written JSON cannot start with FAILED, so a refused message cannot pass for an accepted one.
  if (!message) return "FAILED: " + message.error();
  return json::write(message_to_json(*message));
}

// Token counts are written as integers and costs as floats, so a zero cost appears as 0.0 and not
// 0.
constexpr const char* kUsageOut =
    R"({"input":1,"output":2,"cacheRead":0,"cacheWrite":0,"totalTokens":3,"cost":{"input":0.0,"output":0.0,"cacheRead":0.0,"cacheWrite":0.0,"total":0.0}})";

// An assistant message with `extra` appended; a key in it replaces the
// earlier value but keeps its place.
std::string assistant(const std::string& extra) {
  // `extra` lands directly before the closing brace, so it must be empty or start with a comma.
  // With ,"timestamp":-5 the text holds timestamp twice, first 7 and then -5, and the parse keeps
  // -5.
  return R"({"role":"assistant","content":[],"api":"faux","provider":"p","model":"m","usage":)" +
         std::string(kUsage) + R"(,"stopReason":"stop","timestamp":7)" + extra + "}";
}

// The two parameters are the places where optional keys go in the written order: between model and
// usage, and between stopReason and timestamp. Each must be empty or start with a comma. Stop
// reason and timestamp are fixed at "stop" and 7, so a case that changes either has to spell out
// its whole expected text.
std::string assistant_out(const std::string& before_usage, const std::string& after_stop) {
  return R"({"role":"assistant","content":[],"api":"faux","provider":"p","model":"m")" +
         before_usage + R"(,"usage":)" + kUsageOut + R"(,"stopReason":"stop")" + after_stop +
         R"(,"timestamp":7})";
}

// The leading :: is needed for the GoogleTest names, because plain `testing` inside this namespace
// means qel::ai::testing.
class MessageRead : public ::testing::TestWithParam<Case> {};

// The comparison is on the exact text, so key order, dropped keys and the integer or float form of
// each number are all checked along with the values.
TEST_P(MessageRead, WritesBackOrFails) {
  EXPECT_EQ(reread_message(GetParam().input), GetParam().expected);
}

// A case holds its input as a plain character pointer, so these strings sit at namespace scope,
// where they outlive the test run. A temporary would leave the pointer dangling.
const std::string kAssistantPlain = assistant("");
// Null on each of these optional keys means absent: the expected output is the same as for the
// plain message, with none of the keys written.
const std::string kAssistantNulls = assistant(
    R"(,"responseModel":null,"responseId":null,"deferred":null,"endTurn":null,"errorMessage":null,"rawStopReason":null)");
// The keys are deliberately out of writing order, and timestamp and stopReason override the values
// assistant() has put in. deferred is given by position, as provider, model id, api and id, and
// comes back as an object with named keys.
const std::string kAssistantFull = assistant(
    R"(,"timestamp":-5,"endTurn":false,"rawStopReason":"end","errorMessage":"e","deferred":["p","m","a","i"],"responseId":"r","responseModel":"rm","stopReason":"tooluse")");
// Written out by hand because assistant() supplies both api and timestamp. With both missing, the
// failure names only api.
const std::string kAssistantNoApiNoTime =
    R"({"role":"assistant","content":[],"provider":"p","model":"m","usage":)" +
    std::string(kUsage) + R"(,"stopReason":"stop"})";
// The word true in quotes is a string and is not converted to a boolean.
const std::string kAssistantBadEndTurn = assistant(R"(,"endTurn":"true")");
// The null replaces the valid usage from assistant(). usage is required here, so null is a type
// failure and not an absent key.
const std::string kAssistantNullUsage = assistant(R"(,"usage":null)");
const std::string kAssistantBadBlock = assistant(R"(,"content":[{"type":0,"text":"a"}])");

// Content may be a string or a list of blocks, and the form read is the form written: "" stays a
// string and [] stays a list. Unknown keys are dropped, and a block type given as the number 2
// comes back by its name, image.
INSTANTIATE_TEST_SUITE_P(
    User, MessageRead,
    ::testing::Values(
        Case{R"({"role":"user","content":"hi","timestamp":1})",
             R"({"role":"user","content":"hi","timestamp":1})"},
        Case{R"({"role":"user","content":"","timestamp":-5})",
             R"({"role":"user","content":"","timestamp":-5})"},
        Case{R"({"role":"user","content":[],"timestamp":1})",
             R"({"role":"user","content":[],"timestamp":1})"},
        Case{R"({"timestamp":1,"extra":[1,2],"role":"user","content":"x"})",
             R"({"role":"user","content":"x","timestamp":1})"},
        Case{
            R"({"role":"user","content":[{"type":"text","text":"a"},{"type":2,"data":"d","mimeType":"m"}],"timestamp":1})",
            R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"image","data":"d","mimeType":"m"}],"timestamp":1})"},
        // A repeated key keeps its later value: no repeated-key failure.
        Case{R"({"role":"user","content":"a","timestamp":1,"timestamp":2})",
             R"({"role":"user","content":"a","timestamp":2})"}));

// Content that fits neither form gives this one text. The inner cause is lost: an unknown block
// type in second place reads the same as a null or a number.
constexpr const char* kNoVariant =
    "FAILED: data did not match any variant of untagged enum UserContent";

// A timestamp must be an integer in the text itself: 1.0 and 1e3 are refused although they are
// whole, and -0 counts as the float -0.0. The number 9223372036854775808 is one above the i64
// maximum. It is still an integer, so it fails as an invalid value and not as an invalid type.
INSTANTIATE_TEST_SUITE_P(
    UserRefused, MessageRead,
    ::testing::Values(
        Case{R"({"role":"user","content":null,"timestamp":1})", kNoVariant},
        Case{R"({"role":"user","content":{},"timestamp":1})", kNoVariant},
        Case{R"({"role":"user","content":5,"timestamp":1})", kNoVariant},
        Case{R"({"role":"user","content":["a"],"timestamp":1})", kNoVariant},
        Case{
            R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"video"}],"timestamp":1})",
            kNoVariant},
        Case{R"({"role":"user","content":"a","timestamp":1.0})",
             "FAILED: invalid type: floating point `1.0`, expected i64"},
        Case{R"({"role":"user","content":"a","timestamp":1e3})",
             "FAILED: invalid type: floating point `1000.0`, expected i64"},
        Case{R"({"role":"user","content":"a","timestamp":-0})",
             "FAILED: invalid type: floating point `-0.0`, expected i64"},
        Case{R"({"role":"user","content":"a","timestamp":9223372036854775808})",
             "FAILED: invalid value: integer `9223372036854775808`, expected i64"},
        Case{R"({"role":"user","content":"a"})", "FAILED: missing field `timestamp`"},
        Case{R"({"role":"user","timestamp":1})", "FAILED: missing field `content`"}));

// Only a string counts as a role. A number, a null, or a message that is not an object at all
// gives the same missing field failure, while an unknown string, including one that differs only
// in case, lists the accepted names.
INSTANTIATE_TEST_SUITE_P(
    Role, MessageRead,
    ::testing::Values(
        Case{R"({"role":"User","content":"a","timestamp":1})",
             "FAILED: unknown variant `User`, expected one of `user`, `assistant`, `toolResult`"},
        Case{R"({"role":5,"content":"a","timestamp":1})", "FAILED: missing field `role`"},
        Case{R"({"role":null,"content":"a","timestamp":1})", "FAILED: missing field `role`"},
        Case{R"({"content":"a","timestamp":1})", "FAILED: missing field `role`"},
        Case{R"(["user","a",1])", "FAILED: missing field `role`"},
        Case{R"("user")", "FAILED: missing field `role`"}));

// The last case also shows the alternative spellings: usage as an array by position, with null for
// the two optional places, and stopReason as an object with a single key whose value is null. Both
// come back in the plain form.
INSTANTIATE_TEST_SUITE_P(
    Assistant, MessageRead,
    ::testing::Values(
        Case{kAssistantPlain.c_str(), assistant_out("", "")},
        Case{kAssistantNulls.c_str(), assistant_out("", "")},
        // Keys come back in table order, "role" first and "timestamp" last.
        Case{
            kAssistantFull.c_str(),
            R"({"role":"assistant","content":[],"api":"faux","provider":"p","model":"m","responseModel":"rm","responseId":"r","usage":)" +
                std::string(kUsageOut) +
                R"(,"stopReason":"tooluse","deferred":{"provider":"p","modelId":"m","api":"a","id":"i"},"errorMessage":"e","rawStopReason":"end","endTurn":false,"timestamp":-5})"},
        Case{kAssistantNoApiNoTime.c_str(), "FAILED: missing field `api`"},
        Case{kAssistantBadEndTurn.c_str(),
             "FAILED: invalid type: string \"true\", expected a boolean"},
        Case{kAssistantNullUsage.c_str(), "FAILED: invalid type: null, expected struct Usage"},
        Case{kAssistantBadBlock.c_str(),
             "FAILED: invalid type: integer `0`, expected variant identifier"},
        // The later "role" picks the record.
        Case{
            R"({"role":"user","role":"assistant","content":[],"api":"x","provider":"p","model":"m","usage":[0,0,0,0,null,null,0,[0,0,0,0,0]],"stopReason":{"stop":null},"timestamp":0})",
            R"({"role":"assistant","content":[],"api":"x","provider":"p","model":"m","usage":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0,"totalTokens":0,"cost":{"input":0.0,"output":0.0,"cacheRead":0.0,"cacheWrite":0.0,"total":0.0}},"stopReason":"stop","timestamp":0})"}));

// Null details, null usage and an empty addedToolNames are all left out when written.
// addedToolNames itself may not be null, though: it must be a list or be absent. details is kept
// as given, with its own key order, so "z" stays before "a".
INSTANTIATE_TEST_SUITE_P(
    ToolResult, MessageRead,
    ::testing::Values(
        Case{
            R"({"role":"toolResult","toolCallId":"c","toolName":"t","content":[],"isError":false,"timestamp":1})",
            R"({"role":"toolResult","toolCallId":"c","toolName":"t","content":[],"isError":false,"timestamp":1})"},
        Case{
            R"({"role":"toolResult","toolCallId":"c","toolName":"t","content":[],"details":null,"usage":null,"addedToolNames":[],"isError":true,"timestamp":1})",
            R"({"role":"toolResult","toolCallId":"c","toolName":"t","content":[],"isError":true,"timestamp":1})"},
        Case{
            R"({"timestamp":1,"isError":false,"addedToolNames":["a","b"],"usage":[1,2,3,4,null,null,10,[0,0,0,0,0]],"details":{"z":[1.5],"a":{}},"content":[{"type":"text","text":"ok"}],"toolName":"t","toolCallId":"c","role":"toolResult"})",
            R"({"role":"toolResult","toolCallId":"c","toolName":"t","content":[{"type":"text","text":"ok"}],"details":{"z":[1.5],"a":{}},"usage":{"input":1,"output":2,"cacheRead":3,"cacheWrite":4,"totalTokens":10,"cost":{"input":0.0,"output":0.0,"cacheRead":0.0,"cacheWrite":0.0,"total":0.0}},"addedToolNames":["a","b"],"isError":false,"timestamp":1})"},
        Case{
            R"({"role":"toolResult","toolCallId":"c","toolName":"t","content":[],"details":"s","isError":false,"timestamp":1})",
            R"({"role":"toolResult","toolCallId":"c","toolName":"t","content":[],"details":"s","isError":false,"timestamp":1})"},
        Case{
            R"({"role":"toolResult","toolCallId":"c","toolName":"t","content":[],"addedToolNames":null,"isError":false,"timestamp":1})",
            "FAILED: invalid type: null, expected a sequence"},
        Case{
            R"({"role":"toolResult","toolCallId":"c","toolName":"t","content":[],"addedToolNames":[1],"isError":false,"timestamp":1})",
            "FAILED: invalid type: integer `1`, expected a string"},
        Case{R"({"role":"toolResult","toolCallId":"c","toolName":"t","content":[],"timestamp":1})",
             "FAILED: missing field `isError`"},
        Case{
            R"({"role":"toolResult","toolCallId":"c","toolName":"t","content":[],"isError":null,"timestamp":1})",
            "FAILED: invalid type: null, expected a boolean"},
        Case{
            R"({"role":"toolResult","toolCallId":"c","toolName":"t","content":null,"isError":false,"timestamp":1})",
            "FAILED: invalid type: null, expected a sequence"},
        Case{R"({"role":"toolResult","toolName":"t","content":[],"isError":false,"timestamp":1})",
             "FAILED: missing field `toolCallId`"}));

// Read directly rather than through the role dispatch, a record checks its
// own role.
TEST(MessageRecordRead, ChecksItsOwnRole) {
  using testing::read_failure;
  EXPECT_EQ(read_failure(R"({"role":"assistant","content":"a","timestamp":1})", read_user_message),
            "expected \"user\", got \"assistant\"");
  // The text has no other key, yet the failure is about the role: the role is checked before
  // missing fields are reported.
  EXPECT_EQ(read_failure(R"({"role":"Assistant"})", read_assistant_message),
            "expected \"assistant\", got \"Assistant\"");
  EXPECT_EQ(read_failure(R"({"role":"a\"b\\c\n"})", read_tool_result_message),
            "expected \"toolResult\", got \"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(read_failure(R"({"content":"a","timestamp":1})", read_user_message),
            "missing field `role`");
  // Through read_message the same array fails with a missing role. Read directly, it fails on its
  // type, since the record expects an object.
  EXPECT_EQ(read_failure(R"(["user","a",1])", read_user_message),
            "invalid type: sequence, expected struct UserMessage");
}

// Inside the request text a message is a sub-tree in which repeated keys are
// still visible; it is read as a value all the same.
TEST(MessageRead, FromTheRequestTextTreeTheLaterOfRepeatedKeysCounts) {
  // parse_pairs keeps both pairs of a repeated key, unlike the parse behind value_of. Repeats
  // stand at two levels here: timestamp in the message, and text and type in its blocks. The
  // second block must end up an image, because its later type decides.
  auto tree = json::parse_pairs(
      R"({"role":"user","timestamp":1,"content":[{"type":"text","text":"a","text":"b"},)"
      R"({"type":"text","type":"image","data":"d","mimeType":"m"}],"timestamp":2})");
  ASSERT_TRUE(tree.ok()) << tree.error();
  ReadContext context(Family::Text);
  auto message = read_message(std::move(tree).value(), context);
  ASSERT_TRUE(message.ok()) << message.error();
  EXPECT_EQ(
      json::write(message_to_json(*message)),
      R"({"role":"user","content":[{"type":"text","text":"b"},{"type":"image","data":"d","mimeType":"m"}],"timestamp":2})");
  // Reading the message as a value must not leave the context changed: the caller gets it back
  // still in the Text family.
  EXPECT_EQ(context.family(), Family::Text);
}

// The message object is depth 1 here; its arguments may nest up to 127
// levels in all, one level more fails the read of the text.
TEST(MessageRead, NestingBeyond127LevelsFails) {
  auto message_text = [](int depth) {
    // message(1) > content(2) > block(3) > arguments(4..depth)
    const int inner = depth - 3;
    // At depth 127 this gives 124 nested arrays, filling levels 4 to 127. The depth must be at
    // least 4, since below that arguments would have no value and the text would not be JSON.
    return R"({"role":"assistant","content":[{"type":"toolCall","id":"c","name":"n","arguments":)" +
           std::string(inner, '[') + std::string(inner, ']') +
           R"(}],"api":"faux","provider":"p","model":"m","usage":[0,0,0,0,null,null,0,[0,0,0,0,0]],"stopReason":"stop","timestamp":0})";
  };
  auto accepted = json::parse(message_text(127));
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  // The message reader accepts the deepest text the parser lets through, so it sets no lower limit
  // of its own.
  EXPECT_TRUE(read_message(std::move(accepted).value()).ok());
  // One more array, 125 in all, already fails in the parse, so read_message is not reached.
  EXPECT_FALSE(json::parse(message_text(128)).ok());
}

TEST(MessageRead, HoldsTheLargeRecordsBehindAPointer) {
  auto message = read_message(value_of(kAssistantFull));
  ASSERT_TRUE(message.ok());
  // This is a reference into message, which therefore has to stay alive and unchanged while boxed
  // is used.
  const auto& boxed = std::get<Box<AssistantMessage>>(*message);
  // These are the overriding values: assistant() first put stop and 7 into the text.
  EXPECT_EQ(boxed->stopReason, StopReason::ToolUse);
  EXPECT_EQ(boxed->endTurn, false);
  EXPECT_EQ(boxed->timestamp, -5);
  // A copy is deep and equal.
  const Message copy = *message;
  EXPECT_EQ(copy, *message);
  // Dereferencing each box and taking the address compares the records' locations. Equal addresses
  // would mean that the copy shares its record with the original.
  EXPECT_NE(&*std::get<Box<AssistantMessage>>(copy), &*boxed);
}

// An assistant record can be written through the message or on its own. Both ways must give the
// same value, so a change to one writer has to be matched in the other.
TEST(MessageWrite, AssistantMessageSameInsideAndOutsideTheMessageForm) {
  auto message = read_message(value_of(kAssistantFull));
  ASSERT_TRUE(message.ok());
  const auto& record = *std::get<Box<AssistantMessage>>(*message);
  EXPECT_EQ(message_to_json(*message), assistant_message_to_json(record));
  // Writing does not change the record, and writing twice gives equal values.
  const AssistantMessage before = record;
  EXPECT_EQ(assistant_message_to_json(record), assistant_message_to_json(record));
  EXPECT_EQ(record, before);
}

TEST(MessageWrite, EachMessageFormHoldsOneRoleKeyFirst) {
  // Two of the inputs put role last, so a writer that merely kept the reading order would fail
  // here.
  for (
      const char* text :
      {R"({"content":"a","timestamp":1,"role":"user"})", kAssistantPlain.c_str(),
       R"({"isError":false,"timestamp":1,"toolCallId":"c","toolName":"t","content":[],"role":"toolResult"})"}) {
    auto message = read_message(value_of(text));
    ASSERT_TRUE(message.ok()) << text;
    const json::Value written = message_to_json(*message);
    EXPECT_EQ(written.begin().key(), "role") << text;
    EXPECT_EQ(written.count("role"), 1u) << text;
  }
}

// The record is built in memory because JSON text has no way to spell NaN.
TEST(MessageWrite, FloatCostsStayFloatsAndNaNBecomesNull) {
  AssistantMessage message;
  message.api = Api(Api::Kind::Faux);
  message.usage.cost.total = std::numeric_limits<double>::quiet_NaN();
  // The whole number 2 is stored as a double and must be written as 2.0, so that it is read back
  // as a float.
  message.usage.cost.input = 2;
  const std::string text = json::write(assistant_message_to_json(message));
  // Only the cost part is searched for, so the other keys of the record can change without
  // touching this test. The whole text is printed if the part is not found.
  EXPECT_NE(
      text.find(
          R"("cost":{"input":2.0,"output":0.0,"cacheRead":0.0,"cacheWrite":0.0,"total":null})"),
      std::string::npos)
      << text;
}

}  // namespace
}  // namespace qel::ai
