// The event splitter and its decoder, fed the way a body arrives: in pieces
// that may cut a line, a CR LF pair, a character or a byte-order mark.
#include "antigravity/sse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/json/value.hpp"

namespace qel::providers::antigravity {
namespace {

using namespace std::string_literals;

// Every value the pieces give, then the values the end of the body frees.
std::vector<std::string> split(const std::vector<std::string>& pieces) {
  SseBuffer buffer;
  std::vector<std::string> out;
  for (const std::string& piece : pieces) {
    // The buffer is drained after every piece, so the output shows which values were available
    // before the body ended.
    buffer.push(piece);
    while (auto value = buffer.next(false)) out.push_back(value->dump());
  }
  // The marker separates values given early from those that needed the end of the body. No JSON
  // text starts with "|", so it cannot be mistaken for a value.
  out.push_back("|end");
  while (auto value = buffer.next(true)) out.push_back(value->dump());
  return out;
}

TEST(SseSplitter, CutsEventsAndUnwrapsTheResponseEnvelope) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> values;
  };
  // Each data line is parsed as a value of its own, so two lines of one event give two values. A
  // response member is unwrapped when it is an object or an array, and a string there leaves the
  // envelope whole. The field name is case-sensitive and the blank after the colon is optional:
  // "Data: 3" is skipped, "data:4" counts.
  const std::vector<Case> cases = {
      {"one event", {"data: {\"a\":1}\n\n"}, {"{\"a\":1}", "|end"}},
      {"response object unwrapped",
       {"data: {\"traceId\":\"t\",\"response\":{\"b\":2}}\n\n"},
       {"{\"b\":2}", "|end"}},
      {"response string kept",
       {"data: {\"response\":\"x\"}\n\n"},
       {"{\"response\":\"x\"}", "|end"}},
      {"response array unwrapped", {"data: {\"response\":[1]}\n\n"}, {"[1]", "|end"}},
      {"two data lines of one event", {"data: 1\ndata: 2\n\n"}, {"1", "2", "|end"}},
      {"skipped lines",
       {"data: [DONE]\n\ndata:   \n\ndata: nope\n\n: comment\n\nevent: x\n\nData: 3\n\n"
        "data:4\n\n"},
       {"4", "|end"}},
      {"last event without blank line waits for the end", {"data: 5"}, {"|end", "5"}},
      {"lines cut across pieces",
       {"da", "ta: {\"c\"", ":3}\n", "\ndata: 6\n\n"},
       {"{\"c\":3}", "6", "|end"}},
      {"CR LF inside a piece", {"data: 7\r\n\r\ndata: 8\r\n\r\n"}, {"7", "8", "|end"}},
      {"byte-order mark dropped",
       {"\xEF\xBB\xBF"
        "data: 11\n\n"},
       {"11", "|end"}},
      {"byte-order mark split",
       {"\xEF", "\xBB",
        "\xBF"
        "data: 12\n\n"},
       {"12", "|end"}},
      {"character split across pieces", {"data: \"\xC3", "\xA9\"\n\n"}, {"\"\xC3\xA9\"", "|end"}},
      {"invalid byte inside a string", {"data: \"\xFF\"\n\n"}, {"\"\xEF\xBF\xBD\"", "|end"}},
      {"invalid byte spoils only its event",
       {"data: {\"a\":1}\xFF\n\ndata: 13\n\n"},
       {"13", "|end"}},
      {"blank tail adds nothing", {"data: 14\n\n \n"}, {"14", "|end"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split(c.pieces), c.values) << c.name;
}

TEST(SseSplitter, CrLfPairSplitAcrossPiecesEndsNoEvent) {
  // "\r" ends the first piece and "\n" starts the second: the CR stays, so
  // the line break after it is no blank line and nothing is cut yet.
  SseBuffer buffer;
  buffer.push("data: 1\r\n\r");
  buffer.push("\n");
  EXPECT_FALSE(buffer.next(false));
  // This line joins the event that is still open, and its blank line then frees both values
  // together.
  buffer.push("data: 2\n\n");
  std::vector<std::string> out;
  while (auto value = buffer.next(false)) out.push_back(value->dump());
  EXPECT_EQ(out, (std::vector<std::string>{"1", "2"}));
}

TEST(SseSplitter, RefusesALineOrEventPastTheBoundAndKeepsRefusing) {
  // A quarter of the bound per piece means that four pieces and the head already exceed it. The
  // loop allows a fifth.
  const std::string part(SseBuffer::kMaxPendingBytes / 4, 'x');
  struct Case {
    const char* name;
    std::string head;  // then pieces of `part` up to past the bound
  };
  const std::vector<Case> cases = {{"one line", "data: "},
                                   {"one event of many lines", "data: 1\ndata: "}};
  for (const Case& c : cases) {
    SseBuffer buffer;
    // The complete event in front must still come out: the bound concerns what is pending, not
    // what was pushed in total.
    buffer.push("data: 0\n\n" + c.head);
    auto first = buffer.next_data(false);
    ASSERT_TRUE(first.ok() && *first) << c.name;
    EXPECT_EQ(**first, "0") << c.name;
    bool failed = false;
    for (int i = 0; i < 5 && !failed; ++i) {
      // Each piece ends its line here, so the event (not its line) grows.
      buffer.push(c.head.size() > 6 ? part + "\ndata: " : part);
      // There are three outcomes: an error, success without a value while more input is needed,
      // and success with one event's data.
      auto next = buffer.next_data(false);
      if (next.ok()) {
        EXPECT_FALSE(*next) << c.name;
        continue;
      }
      EXPECT_EQ(next.error(), "event stream line or event longer than 16 MiB") << c.name;
      failed = true;
    }
    EXPECT_TRUE(failed) << c.name;
    // This would complete the pending event and add a well-formed one, but the error is permanent
    // for the buffer.
    buffer.push("\n\ndata: 1\n\n");
    EXPECT_FALSE(buffer.next_data(true).ok()) << c.name;
  }
}

struct DecodeCase {
  const char* name;
  std::vector<std::string> pieces;
  std::string text;
};

// The decoder carries an unfinished character or mark from one piece to the next and appends to
// the output, so how the body is cut must not change the text.
TEST(StreamingDecoder, FollowsTheDecodeAlgorithm) {
  const std::string fffd = "\xEF\xBF\xBD";
  // The s suffix keeps the zero bytes that UTF-16 text contains. Broken input costs one
  // replacement character per faulty stretch: E2 82 is a valid start and gives one, while in ED A0
  // 80 no byte can continue the one before it, so there are three.
  const std::vector<DecodeCase> cases = {
      {"ascii", {"abc"}, "abc"},
      {"utf-8 mark", {"\xEF\xBB\xBF{}"}, "{}"},
      {"utf-16le mark",
       {"\xFF\xFE"
        "A\0"s,
        ""},
       "A"},
      {"utf-16be mark split", {"\xFE", "\xFF\0A"s}, "A"},
      {"utf-16le surrogate pair", {"\xFF\xFE\x3D\xD8\x00\xDE"s}, "\xF0\x9F\x98\x80"},
      {"utf-16 lone surrogate",
       {"\xFF\xFE\x3D\xD8"
        "A\0"s},
       fffd + "A"},
      {"mark prefix that is not one", {"\xEF", "A"}, fffd + "A"},
      {"four-byte character in pieces", {"\xF0\x9F", "\x98", "\x80"}, "\xF0\x9F\x98\x80"},
      {"broken sequence then ascii",
       {"\xE2\x82"
        "A"},
       fffd + "A"},
      {"surrogate code point encoded", {"\xED\xA0\x80"}, fffd + fffd + fffd},
      {"overlong", {"\xC0\xAF"}, fffd + fffd},
  };
  for (const DecodeCase& c : cases) {
    StreamingDecoder decoder;
    std::string out;
    for (const std::string& piece : c.pieces) decoder.decode(piece, out);
    EXPECT_EQ(out, c.text) << c.name;
  }
}

// Unlike the piecewise decoder calls above, this helper knows the text is over, so a sequence
// still open at the end becomes a replacement character.
TEST(StreamingDecoder, WholeBodyEndsOpenSequences) {
  // The length is passed because the constructor would otherwise stop at the zero byte and lose
  // half of the UTF-16 unit.
  EXPECT_EQ(decode_body_text(std::string("\xFF\xFE"
                                         "A\0",
                                         4)),
            "A");
  EXPECT_EQ(decode_body_text("\xEF\xBB\xBF{}"), "{}");
  EXPECT_EQ(decode_body_text("ok\xE2\x82"), "ok\xEF\xBF\xBD");
  // Two bytes of an unfinished mark are one broken sequence, so they give one replacement
  // character and are not dropped as a mark.
  EXPECT_EQ(decode_body_text("\xEF\xBB"), "\xEF\xBF\xBD");
  EXPECT_EQ(decode_body_text(""), "");
}

}  // namespace
}  // namespace qel::providers::antigravity
