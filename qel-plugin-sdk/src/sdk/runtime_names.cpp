/*
 * Turns a runtime action's number into its name through a fixed table indexed by that number.
 */
#include <array>

#include "qel/sdk/runtime.hpp"

namespace qel::sdk {

std::string_view runtime_action_name(uint32_t code) {
  static constexpr std::array<std::string_view, 23> kNames = {
      "SendMessage",    "SendUserMessage",  "AppendEntry",
      "SetSessionName", "GetActiveTools",   "SetActiveTools",
      "SetModel",       "GetThinkingLevel", "SetThinkingLevel",
      "Compact",        "GetSystemPrompt",  "NewSession",
      "Fork",           "NavigateTree",     "SwitchSession",
      "Reload",         "GetCliFlag",       "UiDialog",
      "SetStatus",      "SetEditorText",    "GetSessionBranch",
      "StdioLifecycle", "UiComponent",
  };
  // The last valid code is 22, "UiComponent"; 23 and above give an empty view, so callers must
  // expect one.
  return code < kNames.size() ? kNames[code] : std::string_view();
}

}  // namespace qel::sdk
