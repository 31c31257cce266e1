#include "qel/json/pull.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/json/json.hpp"

namespace {

using qel::json::PullReader;
using Token = PullReader::Token;

// Every token to the end, or "!" where the reader refused the text.
std::string tokens(PullReader& reader, std::string_view text) {
  reader.reset(text);
  std::string out;
  Token token;
  while (true) {
    if (!reader.next(token)) return out + "!";
    switch (token) {
      case Token::BeginObject:
        out += "{";
        break;
      case Token::EndObject:
        out += "}";
        break;
      case Token::BeginArray:
        out += "[";
        break;
      case Token::EndArray:
        out += "]";
        break;
      case Token::Key:
        out += "k:" + std::string(reader.string()) + " ";
        break;
      case Token::String:
        out += "s:" + std::string(reader.string()) + " ";
        break;
      case Token::Number:
        out += "n:" + std::string(reader.literal()) + " ";
        break;
      case Token::True:
        out += "t ";
        break;
      case Token::False:
        out += "f ";
        break;
      case Token::Null:
        out += "z ";
        break;
      case Token::End:
        return out + ".";
    }
  }
}

std::string nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(PullReader, RefusesExactlyWhatTheTreeReaderRefuses) {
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
      "\xEF\xBB\xBF{}",
      "[1,]",
      "{\"a\":1,}",
      "[,1]",
      "[1 2]",
      "{\"a\" 1}",
      "{1:2}",
      "{\"a\":}",
      "[1,",
      "\"abc",
      "[tru]",
      "\"\\ud800\"",
      "\"a\x01\"",
      "\"\xFF\"",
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
      nested(127),
      nested(128),
      "{\"a\":" + nested(126) + "}",
      "{\"a\":" + nested(127) + "}",
  };
  PullReader reader;  // reused, as a stream reuses it
  for (const std::string& text : texts) {
    const std::string read = tokens(reader, text);
    EXPECT_EQ(read.ends_with("!"), !qel::json::parse(text).ok()) << text << " -> " << read;
  }
}

TEST(PullReader, GivesTokensAndSkipsValues) {
  PullReader reader;
  EXPECT_EQ(tokens(reader, R"({"a":[1,-2.5e3,"x\n"],"b":{"c":true,"d":false},"e":null})"),
            "{k:a [n:1 n:-2.5e3 s:x\n ]k:b {k:c t k:d f }k:e z }.");
  EXPECT_EQ(tokens(reader, "\"\\ud83d\\ude00\""), "s:\xF0\x9F\x98\x80 .");

  reader.reset(R"({"skip":{"x":[1,{"y":2}]},"keep":3} )");
  Token token;
  ASSERT_TRUE(reader.next(token) && token == Token::BeginObject);
  ASSERT_TRUE(reader.next(token) && token == Token::Key);
  ASSERT_TRUE(reader.next(token) && token == Token::BeginObject);
  ASSERT_TRUE(reader.skip(token));
  ASSERT_TRUE(reader.next(token) && token == Token::Key);
  EXPECT_EQ(std::string(reader.string()), "keep");
  ASSERT_TRUE(reader.next(token) && token == Token::Number);
  ASSERT_TRUE(reader.skip(token));
  ASSERT_TRUE(reader.next(token) && token == Token::EndObject);
  ASSERT_TRUE(reader.next(token) && token == Token::End);

  // A fault inside a skipped value fails the skip.
  reader.reset(R"({"skip":[1,}]})");
  ASSERT_TRUE(reader.next(token) && reader.next(token) && reader.next(token));
  EXPECT_FALSE(reader.skip(token));
  EXPECT_FALSE(reader.next(token));
}

}  // namespace
