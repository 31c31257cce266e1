/*
 * Checks the pull reader, which hands out a JSON text token by token, against the tree reader
 * parse(): both must accept and refuse the same texts, to the same nesting depth. walk() drives it
 * recursively, asking value() for a kind, then member() or element() until no more come, and
 * tokens() turns a whole read into one comparable string. The calls must follow that order, and
 * end() comes last to check that nothing but white space is left.
 */
#include "qel/json/pull.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qel/json/json.hpp"

namespace {

using qel::json::PullReader;
using PullKind = PullReader::Kind;

// The value read whole, each token shown, "!" where the reader refused.
bool walk(PullReader& reader, std::string& out) {
  PullKind kind;
  if (!reader.value(kind)) return false;
  bool more = false;
  switch (kind) {
    case PullKind::Object:
      out += "{";
      while (true) {
        // `more` left false means the closing brace was reached; a false return means a fault.
        if (!reader.member(more)) return false;
        if (!more) break;
        // The key is copied now, because string() answers for the value once walk() has read a
        // string there.
        out += "k:" + std::string(reader.string()) + " ";
        if (!walk(reader, out)) return false;
      }
      out += "}";
      return true;
    case PullKind::Array:
      out += "[";
      while (true) {
        if (!reader.element(more)) return false;
        if (!more) break;
        if (!walk(reader, out)) return false;
      }
      out += "]";
      return true;
    case PullKind::String:
      out += "s:" + std::string(reader.string()) + " ";
      return true;
    case PullKind::Number:
      out += "n:" + std::string(reader.literal()) + " ";
      return true;
    case PullKind::True:
      out += "t ";
      return true;
    case PullKind::False:
      out += "f ";
      return true;
    case PullKind::Null:
      out += "z ";
      return true;
  }
  return false;
}

// Ends the tokens with "." when the text was read to its end and with "!" when the reader refused:
// "[1]" gives "[n:1 ].".
std::string tokens(PullReader& reader, std::string_view text) {
  reader.reset(text);
  std::string out;
  if (!walk(reader, out) || !reader.end()) return out + "!";
  return out + ".";
}

std::string nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(PullReader, RefusesExactlyWhatTheTreeReaderRefuses) {
  // Texts that hold a NUL byte pass their length, since a plain literal would be cut at it.
  const std::vector<std::string> texts = {
      "",
      " \n",
      "{}",
      "{} \t\r\n",
      "{}\f",
      "1 2",
      "12x",
      "[1]]",
      std::string("1\0", 2),
      std::string("[\"\\u0000\",\0]", 12),
      // A NUL byte wherever a text may hold white space, a token or a byte
      // of a string.
      std::string("\0{}", 3),
      std::string("{\"a\0\":1}", 8),
      std::string("{\"a\":\0 1}", 9),
      std::string("[tr\0ue]", 7),
      std::string("[12\0]", 5),
      std::string("[\"x\0\"]", 6),
      std::string("{\"a\":1}\0", 8),
      std::string("{\"a\":1} \0", 9),
      "\xEF\xBB\xBF{}",
      "[1,]",
      "{\"a\":1,}",
      "[,1]",
      "{,}",
      "[1 2]",
      "{\"a\" 1}",
      "{1:2}",
      "{\"a\":}",
      "[1,",
      "{\"a\":1",
      "\"abc",
      "[tru]",
      "\"\\ud800\"",
      "\"a\x01\"",
      "\"\xFF\"",
      "\"\xC3\xA9\\n\"",
      "1e400",
      "[-1e-400]",
      "-",
      "01",
      "{\"a\":[1,{\"b\":null}],\"c\":true}",
      "{\"a\" \"\x01\"}",
      "{1e400:2}",
      "]",
      "}",
      ":",
      "[}",
      "{]",
      "{\"a\":1]",
      "[1}",
      "[]",
      "[[],{}]",
      // After an inner container closes, the outer one wants a comma.
      "[[1],[2,3]]",
      "[[1]2]",
      "[{}{}]",
      "[[],,1]",
      "{\"a\":{},\"b\":[]}",
      "{\"a\":{}\"b\":1}",
      "{\"\\u0061\":1}",
      nested(127),
      nested(128),
      "{\"a\":" + nested(126) + "}",
      "{\"a\":" + nested(127) + "}",
  };
  PullReader reader;  // reused, as a stream reuses it
  for (const std::string& text : texts) {
    const std::string read = tokens(reader, text);
    // Tokens handed out before a fault stay in `read`, so only the closing mark decides; the tree
    // reader's answer is the expectation.
    EXPECT_EQ(read.ends_with("!"), !qel::json::parse(text).ok()) << text << " -> " << read;
  }
}

// A text whose values come wrapped in a record of its own nests one level
// deeper, as the tree reader's max_depth lets it; no deeper.
TEST(PullReader, TakesTheNestingItIsGiven) {
  PullReader reader;
  for (int depth : {126, 127, 128, 129}) {
    for (int allowed :
         {126, qel::json::kMaxDepth, qel::json::kMaxDepth + 1, qel::json::kMaxDepth + 5}) {
      qel::json::ReadOptions options;
      // The row that allows kMaxDepth + 5 must still stop at kMaxDepth + 1, so the tree reader's
      // limit is capped there for the comparison.
      options.max_depth = std::min(allowed, qel::json::kMaxDepth + 1);
      const std::string text = nested(depth);
      reader.reset(text, allowed);
      // Skipping has to apply the depth limit too, though no token is handed out.
      const bool read = reader.skip_value() && reader.end();
      EXPECT_EQ(read, qel::json::parse(text, options).ok()) << depth << " in " << allowed;
    }
  }
}

TEST(PullReader, GivesTokensAndSkipsValues) {
  PullReader reader;
  EXPECT_EQ(tokens(reader, R"({"a":[1,-2.5e3,"x\n"],"b":{"c":true,"d":false},"e":null})"),
            "{k:a [n:1 n:-2.5e3 s:x\n ]k:b {k:c t k:d f }k:e z }.");
  EXPECT_EQ(tokens(reader, "\"\\ud83d\\ude00\""), "s:\xF0\x9F\x98\x80 .");

  reader.reset(R"({"skip":{"x":[1,{"y":2}]},"keep":3} )");
  PullKind kind;
  bool more = false;
  ASSERT_TRUE(reader.value(kind) && kind == PullKind::Object);
  ASSERT_TRUE(reader.member(more) && more);
  // Passes over the inner object and its array without a call for each token, leaving the reader
  // at the next member.
  ASSERT_TRUE(reader.skip_value());
  ASSERT_TRUE(reader.member(more) && more);
  EXPECT_EQ(reader.string(), "keep");
  ASSERT_TRUE(reader.value(kind) && kind == PullKind::Number);
  // skip_value() above stood in for value() and skip() together; here value() was already called,
  // so skip() takes the kind it gave.
  ASSERT_TRUE(reader.skip(kind));
  ASSERT_TRUE(reader.member(more) && !more);
  EXPECT_TRUE(reader.end());

  // A fault inside a skipped value fails the skip and every later call.
  reader.reset(R"({"skip":[1,}]})");
  ASSERT_TRUE(reader.value(kind) && reader.member(more));
  EXPECT_FALSE(reader.skip_value());
  EXPECT_FALSE(reader.member(more));
  EXPECT_FALSE(reader.end());
}

// A caller that trusts is_expected() compares no key again: it must hold
// for the key however it is spelled, and for no other.
TEST(PullReader, TellsWhetherTheKeyWasTheExpectedOne) {
  struct Case {
    const char* text;
    bool expected;
  };
  const std::vector<Case> cases = {
      {R"({"content":1})", true},   {R"({ "content" : 1})", true}, {R"({"\u0063ontent":1})", true},
      {R"({"contents":1})", false}, {R"({"conten":1})", false},    {R"({"other":1})", false},
  };
  PullReader reader;
  for (const Case& c : cases) {
    reader.reset(c.text);
    PullKind kind;
    bool more = false;
    ASSERT_TRUE(reader.value(kind) && reader.member(more, "content") && more) << c.text;
    EXPECT_EQ(reader.is_expected(), c.expected) << c.text;
    // The call that meets the closing brace names the expected key too, and must not leave the
    // last member's answer standing.
    ASSERT_TRUE(reader.skip_value() && reader.member(more, "content") && !more) << c.text;
    EXPECT_FALSE(reader.is_expected()) << c.text << ": the object closed";
  }
}

}  // namespace
