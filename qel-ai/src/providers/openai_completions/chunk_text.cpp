// A chunk's fields read from its text token by token: most chunks carry one
// small delta, and building and freeing their tree cost the stream several
// times what reading the bytes does. Whatever this reader does not follow
// exactly as the tree would (usage, tool calls, an error, a repeated key, a
// fault) is left to the tree.
//
// Each object's walk names the key a small delta's chunk holds there, so
// that key is matched without being lexed.
#include <array>

#include "qel/ai/chat_chunks.hpp"

namespace qel::ai {
namespace {

using Kind = json::PullReader::Kind;

using Seen = json::SeenKeys;

// The walk of a small delta's chunk is inlined whole (always_inline below):
// a call and the registers it saves cost more than the few tokens each
// step reads.

// A string value, or none for a value of any other type. Most are views of
// the chunk's text; a decoded one is kept, as the reader's next string
// takes its buffer.
[[gnu::always_inline]] inline bool read_string(json::PullReader& reader,
                                               std::optional<std::string_view>& out,
                                               ChatChunkFields& fields) {
  Kind kind;
  if (!reader.value(kind)) return false;
  if (kind == Kind::String) {
    out = reader.string_in_text() ? reader.string() : fields.decoded.emplace_front(reader.string());
    return true;
  }
  return reader.skip(kind);
}

// Usage is read here only when it is null.
bool null_usage(json::PullReader& reader) {
  Kind kind;
  return reader.value(kind) && kind == Kind::Null;
}

constexpr std::array<std::string_view, 3> kReasoningKeys = {"reasoning_content", "reasoning",
                                                            "reasoning_text"};

// After the delta's '{'.
bool read_delta(json::PullReader& reader, ChatChunkFields& out) {
  Seen seen;
  std::array<bool, kReasoningKeys.size()> present{};
  std::array<std::optional<std::string_view>, kReasoningKeys.size()> reasoning;
  bool more = false;
  while (true) {
    if (!reader.member(more, "content")) return false;
    if (!more) break;
    const std::string_view key = reader.string();
    if (reader.is_expected()) {
      if (!seen.first(0) || !read_string(reader, out.content, out)) return false;
      continue;
    }
    if (key == "tool_calls") return false;
    bool reasoning_key = false;
    for (std::size_t i = 0; i < kReasoningKeys.size(); ++i) {
      if (key != kReasoningKeys[i]) continue;
      if (!seen.first(1 + i) || !read_string(reader, reasoning[i], out)) return false;
      present[i] = reasoning_key = true;
      break;  // the key's view ends with the value's read
    }
    if (!reasoning_key && !reader.skip_value()) return false;
  }
  for (std::size_t i = 0; i < kReasoningKeys.size(); ++i) {
    if (!present[i]) continue;
    out.reasoning = reasoning[i];
    break;
  }
  return true;
}

// After the first choice's '{'.
[[gnu::always_inline]] inline bool read_choice(json::PullReader& reader, ChatChunkFields& out) {
  Seen seen;
  bool more = false;
  while (true) {
    if (!reader.member(more, "delta")) return false;
    if (!more) return true;
    const std::string_view key = reader.string();
    if (reader.is_expected()) {
      Kind kind;
      if (!seen.first(0) || !reader.value(kind)) return false;
      if (kind == Kind::Object ? !read_delta(reader, out) : !reader.skip(kind)) return false;
    } else if (key == "finish_reason") {
      if (!seen.first(1) || !read_string(reader, out.finishReason, out)) return false;
    } else if (key == "usage") {
      if (!null_usage(reader)) return false;
    } else if (!reader.skip_value()) {
      return false;
    }
  }
}

bool read_choices(json::PullReader& reader, ChatChunkFields& out) {
  Kind kind;
  if (!reader.value(kind)) return false;
  if (kind != Kind::Array) return reader.skip(kind);
  bool more = false;
  if (!reader.element(more)) return false;
  if (!more) return true;
  out.hasChoice = true;
  if (!reader.value(kind)) return false;
  if (kind == Kind::Object ? !read_choice(reader, out) : !reader.skip(kind)) return false;
  while (true) {
    if (!reader.element(more)) return false;
    if (!more) return true;
    if (!reader.skip_value()) return false;
  }
}

}  // namespace

bool read_chat_chunk_text(json::PullReader& reader, std::string_view text, ChatChunkFields& out) {
  reader.reset(text);
  Seen seen;
  Kind kind;
  if (!reader.value(kind) || kind != Kind::Object) return false;
  bool more = false;
  while (true) {
    if (!reader.member(more, "choices")) return false;
    if (!more) break;
    const std::string_view key = reader.string();
    bool read = false;
    if (reader.is_expected()) {
      read = seen.first(2) && read_choices(reader, out);
    } else if (key == "id") {
      read = seen.first(0) && read_string(reader, out.id, out);
    } else if (key == "model") {
      read = seen.first(1) && read_string(reader, out.model, out);
    } else if (key == "usage") {
      read = null_usage(reader);
    } else if (key != "error") {
      read = reader.skip_value();
    }
    if (!read) return false;
  }
  return reader.end();
}

}  // namespace qel::ai
