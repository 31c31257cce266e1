#pragma once
// What a call hands back: the server's tool result as text, the cut of long
// texts, and the server's error output made safe to show.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qel/json/value.hpp"
#include "qel/result.hpp"

namespace qel::codegraph {

inline constexpr uint64_t kResultCharLimit = 25000;
inline constexpr uint64_t kStderrCharLimit = 1000;

// The first bytes of the server's standard error, stored once by its reader.
struct StderrCapture {
  std::mutex lock;
  std::string text;  // valid UTF-8, possibly empty
};

// The texts of the text items of a content array, in order; none when
// `content` is not an array.
std::vector<std::string_view> collect_text_items(const json::Value& content);

// The success text of a tools/call result (joined text items, else the
// result's compact JSON, cut to 25000 characters), or the failure of a
// result whose isError is true.
Result<std::string> codegraph_result_text(const json::Value& result);

// At most `limit` characters (Unicode scalar values) of `text`, preferring
// to end at a line feed in the last fifth, followed by a note naming the
// limit; a text within the limit comes back unchanged.
std::string truncate_text(std::string_view text, uint64_t limit);

// Error output of the outside program cleaned for a message: ESC characters
// removed, credential values replaced, leading blank lines dropped, bounded
// to 1000 characters plus the note.
std::string clean_error_output(std::string_view text);

// `message` completed with the cleaned capture: ": " and the output, unless
// the output is empty or the message already holds it.
std::string redact_server_stderr(std::string message, StderrCapture& capture);

}  // namespace qel::codegraph
