#pragma once
// Content blocks: the text, thinking, image and tool-call pieces of a
// message's content, tagged on "type".
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qel/json/value.hpp"
#include "qel/result.hpp"

namespace qel::ai {

struct TextContent {
  std::string text;
  std::optional<std::string> textSignature;

  friend bool operator==(const TextContent&, const TextContent&) = default;
};

struct ThinkingContent {
  std::string thinking;
  std::optional<std::string> thinkingSignature;
  bool redacted = false;

  friend bool operator==(const ThinkingContent&, const ThinkingContent&) = default;
};

struct ImageContent {
  std::string data;  // base64 text, neither checked nor decoded
  std::string mimeType;

  friend bool operator==(const ImageContent&, const ImageContent&) = default;
};

struct ToolCall {
  std::string id;
  std::string name;
  json::Value arguments;  // exactly as received; null is a value here
  std::optional<std::string> thoughtSignature;
  std::optional<std::string> namespace_;  // the "namespace" key

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// The alternatives stand in the order of their member index.
using Content = std::variant<TextContent, ThinkingContent, ImageContent, ToolCall>;

enum class ContentKind { Text, Thinking, Image, ToolCall };

[[nodiscard]] std::string_view content_kind_name(ContentKind kind);
[[nodiscard]] Result<ContentKind> content_kind_from_name(std::string_view name);

[[nodiscard]] json::Value content_to_json(const Content& block);
[[nodiscard]] json::Value tool_call_to_json(const ToolCall& call);

}  // namespace qel::ai
