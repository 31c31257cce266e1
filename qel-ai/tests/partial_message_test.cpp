// The message a stream builds keeps the size of its JSON text as it grows:
// what the event budget charges for every event. Each append must count
// what the writer will write for it, short tokens and long pieces alike,
// and whatever bytes they hold.
#include "qel/ai/partial_message.hpp"

#include <gtest/gtest.h>

#include <string>

#include "qel/json/json.hpp"
#include "qel/json/writer.hpp"

namespace qel::ai {
namespace {

TEST(PartialMessage, AppendsCountWhatTheWriterWrites) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"a plain byte", "x"},
      {"a plain token of 16 bytes", "sixteen bytes ok"},
      {"a quote", "say \"hi\""},
      {"a backslash", "a\\b"},
      {"a control character", std::string("tab\there\x01", 9)},
      {"a two-byte character", "caf\xC3\xA9"},
      {"a character cut short", "ab\xE4\xB8"},
      {"a stray continuation byte", "\x80"},
      {"DEL", "\x7F"},
      {"plain and longer than a token", std::string(40, 'w')},
      {"longer, a quote at its end", std::string(39, 'w') + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartialBuilder builder;
    const std::size_t text = builder.add(TextContent{});
    const std::size_t thinking = builder.add(ThinkingContent{});
    EXPECT_EQ(builder.append(text, c.text), json::string_contents_size(c.text));
    EXPECT_EQ(builder.append(thinking, c.text), json::string_contents_size(c.text));
    EXPECT_EQ(builder.written_bytes(),
              json::write(assistant_message_to_json(builder.message())).size());
  }
}

}  // namespace
}  // namespace qel::ai
