#pragma once
// What a poll hands back to the host, and the texts every tool's poll
// shares.
#include <cstdint>
#include <string>
#include <string_view>

#include "qel/sdk/abi.hpp"

namespace qel::sdk {

// What one tool run produced: the result JSON text (done) or a message
// (failed).
struct ToolOutcome {
  bool done = false;
  std::string text;
  static ToolOutcome success(std::string result_json) { return {true, std::move(result_json)}; }
  static ToolOutcome failure(std::string message) { return {false, std::move(message)}; }
};

// A poll answer as the host receives it: the text becomes a plug-in buffer
// the host releases through free_result.
abi::PollResult poll_answer(abi::PollStatus status, std::string text);
abi::PollResult poll_answer(ToolOutcome outcome);

// The shared poll texts, each deliverable with its own subject word.
struct PollTexts {
  std::string null_handle;       // "null plan handle"
  std::string invalid_handle;    // "invalid or destroyed tool handle"
  std::string cancelled;         // "plan cancelled"
  std::string after_completion;  // "plan polled after completion"
  // Texts built from a subject word: "null {s} handle", "{s} cancelled",
  // "{s} polled after completion", with the common invalid-handle text.
  static PollTexts for_subject(std::string_view subject);
};

}  // namespace qel::sdk
