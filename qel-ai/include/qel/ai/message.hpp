#pragma once
// Conversation messages: the user's turns, the model's answers and the
// results of tool calls.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "qel/ai/api.hpp"
#include "qel/ai/box.hpp"
#include "qel/ai/content.hpp"
#include "qel/ai/stop_reason.hpp"
#include "qel/ai/usage.hpp"
#include "qel/json/value.hpp"
#include "qel/result.hpp"

namespace qel::ai {

struct UserMessage;
struct AssistantMessage;
struct ToolResultMessage;

// The assistant and tool-result records sit behind an owned pointer so that
// every element of a message list is as small as a user message.
using Message = std::variant<UserMessage, Box<AssistantMessage>, Box<ToolResultMessage>>;

// Reads one conversation message from a value built whole: an object,
// whose "role" picks the record.
[[nodiscard]] Result<Message> read_message(json::Value value);

// A plain text or a list of blocks.
using UserContent = std::variant<std::string, std::vector<Content>>;

struct UserMessage {
  UserContent content;
  int64_t timestamp = 0;

  friend bool operator==(const UserMessage&, const UserMessage&) = default;
};

struct AssistantMessage {
  std::vector<Content> content;
  Api api;
  std::string provider;
  std::string model;
  std::optional<std::string> responseModel;
  std::optional<std::string> responseId;
  Usage usage;
  StopReason stopReason = StopReason::Stop;
  std::optional<DeferredHandle> deferred;
  std::optional<std::string> errorMessage;
  std::optional<std::string> rawStopReason;
  std::optional<bool> endTurn;
  int64_t timestamp = 0;

  friend bool operator==(const AssistantMessage&, const AssistantMessage&) = default;
};

struct ToolResultMessage {
  std::string toolCallId;
  std::string toolName;
  std::vector<Content> content;
  std::optional<json::Value> details;
  std::optional<Usage> usage;
  std::vector<std::string> addedToolNames;
  bool isError = false;
  int64_t timestamp = 0;

  friend bool operator==(const ToolResultMessage&, const ToolResultMessage&) = default;
};

// The message as a JSON object, "role" first.
[[nodiscard]] json::Value message_to_json(const Message& message);
[[nodiscard]] json::Value user_message_to_json(const UserMessage& message);
[[nodiscard]] json::Value assistant_message_to_json(const AssistantMessage& message);
[[nodiscard]] json::Value tool_result_message_to_json(const ToolResultMessage& message);

}  // namespace qel::ai
