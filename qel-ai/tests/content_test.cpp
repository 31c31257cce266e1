// Content blocks: user content tagged by member index, and the exact kind
// names.
#include "qel/ai/content.hpp"

#include <gtest/gtest.h>

#include <string>

#include "value_test_support.hpp"

namespace qel::ai {
namespace {

using testing::Case;
using testing::reread;

// Feeds JSON texts through a content block reader and back through content_to_json, then compares
// the outcome with an exact string. Accepted and Refused are two tables run by one parameterised
// body, so a row is just an input and its expected text: the rewritten block, or FAILED and the
// reason. The buffered reader has its own test because it also takes a number as the tag, which
// the plain reader refuses. The last test ties the kind names to the enumeration in both
// directions. No state passes between the tests.
class ContentBlockRead : public ::testing::TestWithParam<Case> {};

TEST_P(ContentBlockRead, WritesBackOrFails) {
  // Success and failure come back as one string, so a single comparison serves both suites. The
  // match is exact: key order, dropped optionals and the wording of a refusal all count.
  EXPECT_EQ(reread(GetParam().input, read_content_block, content_to_json), GetParam().expected);
}

// Tail shared by the two unknown-variant rows. They start from a std::string because two plain
// character pointers cannot be joined with +.
constexpr const char* kKinds = ", expected one of `text`, `thinking`, `image`, `toolCall`";

// Output order is the writer's, not the input's: the image row gives mimeType first and gets data
// first. Absence and emptiness differ, so a null textSignature drops out while an empty one is
// kept; a false redacted drops out too. In positional form a null holds the place of a skipped
// optional: in ["thinking","thinking","t",null,true] it fills the signature's slot so that true
// lands on redacted. Arguments given as a string stay a string and are not parsed.
INSTANTIATE_TEST_SUITE_P(
    Accepted, ContentBlockRead,
    ::testing::Values(
        // The tag may stand anywhere; unknown keys and null optionals drop out.
        Case{R"({"text":"hi","extra":{"a":[1]},"type":"text","textSignature":null})",
             R"({"type":"text","text":"hi"})"},
        Case{R"({"type":"text","text":"","textSignature":""})",
             R"({"type":"text","text":"","textSignature":""})"},
        Case{R"({"type":"thinking","thinking":"t","redacted":false,"thinkingSignature":"s"})",
             R"({"type":"thinking","thinking":"t","thinkingSignature":"s"})"},
        Case{R"({"type":"thinking","thinking":"t","redacted":true})",
             R"({"type":"thinking","thinking":"t","redacted":true})"},
        Case{R"({"type":"image","mimeType":"image/png","data":"AAAA"})",
             R"({"type":"image","data":"AAAA","mimeType":"image/png"})"},
        // Arguments keep their key order and number classes; null is a value.
        Case{
            R"({"type":"toolCall","id":"c1","name":"read","arguments":{"z":1,"a":[1.0,-2,"s"]},"namespace":"ns","thoughtSignature":"sig"})",
            R"({"type":"toolCall","id":"c1","name":"read","arguments":{"z":1,"a":[1.0,-2,"s"]},"thoughtSignature":"sig","namespace":"ns"})"},
        Case{R"({"type":"toolCall","id":"c1","name":"read","arguments":null})",
             R"({"type":"toolCall","id":"c1","name":"read","arguments":null})"},
        Case{R"({"type":"toolCall","id":"c1","name":"read","arguments":"{\"a\":1}"})",
             R"({"type":"toolCall","id":"c1","name":"read","arguments":"{\"a\":1}"})"},
        // Positional: the tag, then the record's own "type", then its keys.
        Case{R"(["text","text","hello"])", R"({"type":"text","text":"hello"})"},
        Case{R"(["text","text","hello",null])", R"({"type":"text","text":"hello"})"},
        Case{R"(["thinking","thinking","t",null,true])",
             R"({"type":"thinking","thinking":"t","redacted":true})"},
        Case{R"(["image","image","AA","image/gif"])",
             R"({"type":"image","data":"AA","mimeType":"image/gif"})"},
        Case{
            R"(["toolCall","toolCall","c","n",{"b":2,"a":1},"s","ns"])",
            R"({"type":"toolCall","id":"c","name":"n","arguments":{"b":2,"a":1},"thoughtSignature":"s","namespace":"ns"})"}));

// Null is accepted for textSignature but not for redacted. When several fields are missing the
// first in record order is named: a toolCall with just arguments lacks id and name, and id is
// reported. Positional lengths leave out the outer tag, so the five-element text row is reported
// as 4 against 3. A short array reports the position of the first required element it lacks:
// ["text"] gives 1 because position 0 is the record's own type and text comes next.
INSTANTIATE_TEST_SUITE_P(
    Refused, ContentBlockRead,
    ::testing::Values(
        Case{R"({"text":"hi"})", "FAILED: missing field `type`"},
        Case{R"({"type":"Text","text":"hi"})",
             std::string("FAILED: unknown variant `Text`") + kKinds},
        Case{R"({"type":"video"})", std::string("FAILED: unknown variant `video`") + kKinds},
        Case{R"({"type":0,"text":"hi"})",
             "FAILED: invalid type: integer `0`, expected variant identifier"},
        Case{R"({"type":null,"text":"hi"})",
             "FAILED: invalid type: null, expected variant identifier"},
        Case{R"({"type":"text"})", "FAILED: missing field `text`"},
        Case{R"({"type":"text","text":null})", "FAILED: invalid type: null, expected a string"},
        Case{R"({"type":"text","text":5})", "FAILED: invalid type: integer `5`, expected a string"},
        Case{R"({"type":"text","text":"a","textSignature":1})",
             "FAILED: invalid type: integer `1`, expected a string"},
        Case{R"({"type":"thinking","thinking":"t","redacted":null})",
             "FAILED: invalid type: null, expected a boolean"},
        Case{R"({"type":"thinking","thinking":"t","redacted":"true"})",
             "FAILED: invalid type: string \"true\", expected a boolean"},
        Case{R"({"type":"image","data":"AA"})", "FAILED: missing field `mimeType`"},
        Case{R"({"type":"image","mimeType":"image/png"})", "FAILED: missing field `data`"},
        Case{R"({"type":"toolCall","id":"c1","name":"read"})", "FAILED: missing field `arguments`"},
        Case{R"({"type":"toolCall","arguments":{}})", "FAILED: missing field `id`"},
        Case{"[]", "FAILED: invalid length 0, expected internally tagged enum Content"},
        Case{R"(["text"])",
             "FAILED: invalid length 1, expected struct TextContent with 3 elements"},
        Case{R"(["text","image","hello"])", "FAILED: expected \"text\", got \"image\""},
        Case{R"(["text",null,"hello"])", "FAILED: invalid type: null, expected a string"},
        Case{R"(["text","text","a","s","x"])",
             "FAILED: invalid length 4, expected 3 elements in sequence"},
        Case{R"(["toolCall","toolCall","c","n"])",
             "FAILED: invalid length 3, expected struct ToolCall with 6 elements"},
        Case{R"(["thinking","thinking","t",null,true,1])",
             "FAILED: invalid length 5, expected 4 elements in sequence"},
        Case{R"("text")",
             "FAILED: invalid type: string \"text\", expected internally tagged enum Content"},
        Case{"null", "FAILED: invalid type: null, expected internally tagged enum Content"}));

// User content collects its blocks whole before reading them, and there the
// member's index stands in for its name.
TEST(BufferedContentBlock, TakesTheMemberIndexAsTag) {
  // Indexes 0 to 3 stand for text, thinking, image and toolCall, so reordering the kinds changes
  // what these inputs mean. In [0,"text","hi"] the number replaces just the outer tag; the
  // record's own type is still a name. The last row shows that names keep working as tags here.
  const Case cases[] = {
      {R"({"type":0,"text":"hi"})", R"({"type":"text","text":"hi"})"},
      {R"({"type":1,"thinking":"t"})", R"({"type":"thinking","thinking":"t"})"},
      {R"({"type":2,"data":"A","mimeType":"m"})", R"({"type":"image","data":"A","mimeType":"m"})"},
      {R"({"type":3,"id":"c","name":"n","arguments":[]})",
       R"({"type":"toolCall","id":"c","name":"n","arguments":[]})"},
      {R"([0,"text","hi"])", R"({"type":"text","text":"hi"})"},
      {R"({"type":"text","text":"hi"})", R"({"type":"text","text":"hi"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reread(c.input, read_buffered_content_block, content_to_json), c.expected) << c.input;
  }
  // Four tags that are no valid index: 4 is one past the last kind, -1 lies below the first, and
  // 0.0 and true are refused although they could be converted to 0 and 1.
  for (const char* refused : {R"({"type":4,"text":"hi"})", R"({"type":-1,"text":"hi"})",
                              R"({"type":0.0,"text":"hi"})", R"({"type":true,"text":"hi"})"}) {
    // rfind with start position 0 can match at the very beginning alone, so the result is 0
    // exactly when the text starts with FAILED. The reason after it is left open.
    EXPECT_EQ(reread(refused, read_buffered_content_block, content_to_json).rfind("FAILED", 0), 0u)
        << refused;
  }
}

TEST(ContentKindFromName, MatchesExactly) {
  EXPECT_EQ(*content_kind_from_name("toolCall"), ContentKind::ToolCall);
  EXPECT_FALSE(content_kind_from_name("toolcall").ok());
  // Round trip from kind to name and back. The kinds are listed by hand, so a new one is not
  // covered until it is added here.
  for (ContentKind kind :
       {ContentKind::Text, ContentKind::Thinking, ContentKind::Image, ContentKind::ToolCall}) {
    EXPECT_EQ(*content_kind_from_name(content_kind_name(kind)), kind);
  }
}

}  // namespace
}  // namespace qel::ai
