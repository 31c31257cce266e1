#pragma once
// Long thinking and tool-call answers sent in small pieces, and what the
// host must see of them: every piece in its deltas and in order, event
// bytes that grow with the answer and not with its square, and the final
// message of the same answer sent whole.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "qel/json/json.hpp"
#include "qel/json/member.hpp"
#include "qel/text/utf8.hpp"

namespace qel::providers::testing {

// Thinking with every kind of byte the JSON writer treats apart: quotes,
// backslashes, control characters, two- and three-byte characters.
inline std::string long_thinking(std::size_t bytes) {
  const std::string pattern = "step \"one\" \\ then\ttwo\n\xC3\xA9\xE4\xB8\xAD plain words ";
  std::string text;
  while (text.size() < bytes) text += pattern;
  text.resize(text::utf8_prefix_length(text, bytes));
  return text;
}

// Tool-call arguments: a file to write, its content escaped in the JSON.
inline std::string long_arguments(std::size_t bytes) {
  std::string arguments = R"({"path":"a.txt","content":")";
  while (arguments.size() + 2 < bytes) arguments += R"(line \"q\"\n)";
  return arguments + R"("})";
}

// Cuts at character boundaries, `size` bytes a piece or a little less.
inline std::vector<std::string> pieces_of(std::string_view text, std::size_t size) {
  std::vector<std::string> out;
  while (!text.empty()) {
    std::size_t cut = text::utf8_prefix_length(text, size);
    if (cut == 0) cut = text::scalar_length_at(text, 0);
    out.emplace_back(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  return out;
}

// What the host saw of one stream.
struct HostView {
  std::size_t bytes = 0;        // of every event text
  std::size_t full_deltas = 0;  // thinking and tool-call deltas
  std::size_t largest = 0;      // the longest event text
  std::string thinking;         // the thinking deltas joined
  std::string arguments;        // the tool-call deltas joined
  // The thinking deltas joined as they stood when the first event of
  // another block kind (text or tool call) came.
  std::string thinking_before_other;
  bool other_seen = false;
  std::vector<json::Value> readings;  // each toolcall_delta's reading of its call
};

inline HostView view_of(const std::vector<std::string>& events) {
  HostView view;
  for (const std::string& text : events) {
    view.bytes += text.size();
    view.largest = std::max(view.largest, text.size());
    auto event = json::parse(text);
    if (!event) {
      ADD_FAILURE() << "an event is no JSON: " << text.substr(0, 200);
      continue;
    }
    // Each text is what the shared writer makes of its own value.
    EXPECT_EQ(json::write(*event), text) << text.substr(0, 200);
    const std::string type = (*event)["type"].get<std::string>();
    if ((type.starts_with("text_") || type.starts_with("toolcall_")) && !view.other_seen) {
      view.other_seen = true;
      view.thinking_before_other = view.thinking;
    }
    if (type == "thinking_delta") {
      ++view.full_deltas;
      view.thinking += (*event)["delta"].get<std::string>();
    }
    if (type == "toolcall_delta") {
      ++view.full_deltas;
      view.arguments += (*event)["delta"].get<std::string>();
      const auto index = (*event)["contentIndex"].get<std::size_t>();
      view.readings.push_back((*event)["partial"]["content"][index]["arguments"]);
    }
  }
  return view;
}

// The bound on what a stream of `content` bytes may hand the host: a fixed
// multiple of it, and the full-form deltas the 40 ms rule adds while the
// stream lasts, each at most three times the answer (a toolcall_end
// carries its call three times).
inline void expect_linear(const HostView& view, std::size_t content,
                          std::chrono::milliseconds lasted) {
  const std::size_t timed = static_cast<std::size_t>(lasted.count() / 40) + 2;
  EXPECT_LE(view.full_deltas, 80 + timed) << "full-form deltas";
  EXPECT_LE(view.bytes, 16 * content + timed * 3 * content) << "event bytes";
}

// Each reading is the best one of a prefix of the arguments: the content
// only grows, and the last reading is the final one. A cut inside an escape
// sequence of two bytes reads as a backslash, which the final content has
// as the character the sequence stands for.
inline void expect_prefix_readings(const HostView& view, const json::Value& final_arguments) {
  ASSERT_FALSE(view.readings.empty());
  const std::string& whole = final_arguments["content"].get_ref<const std::string&>();
  std::size_t seen = 0;
  for (const json::Value& reading : view.readings) {
    ASSERT_TRUE(reading.is_object()) << reading;
    if (const json::Value* path = json::find_member(reading, "path")) {
      EXPECT_EQ(*path, final_arguments["path"]);
    }
    const std::string* read = json::string_member(reading, "content");
    if (read == nullptr) continue;
    const std::string& content = *read;
    EXPECT_GE(content.size(), seen);
    const std::string_view cut = content.ends_with('\\')
                                     ? std::string_view(content).substr(0, content.size() - 1)
                                     : std::string_view(content);
    EXPECT_TRUE(std::string_view(whole).starts_with(cut)) << content.substr(content.size() - 20);
    seen = content.size();
  }
  EXPECT_EQ(view.readings.back(), final_arguments);
}

// The final message without its time stamp, which differs between streams.
inline json::Value without_timestamp(json::Value message) {
  message.erase("timestamp");
  return message;
}

}  // namespace qel::providers::testing
