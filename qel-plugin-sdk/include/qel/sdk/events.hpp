#pragma once
// The texts each host event kind carries. A kind outside an accessor's list
// carries nothing for it, whatever the host put into the record.
#include <optional>
#include <string>
#include <tuple>

#include "qel/sdk/abi.hpp"

namespace qel::sdk {

// The event's kind; a number without a name passes through unchanged.
inline abi::EventKind event_kind(const abi::HostEvent* event) {
  return static_cast<abi::EventKind>(event->kind);
}

// a of kinds 21, 22, 23 (lossy copy).
std::optional<std::string> event_text(const abi::HostEvent* event);
// a of kinds 3-7, 9-15, 27, 28, 31, 32, 34, 35, 36 (lossy copy).
std::optional<std::string> event_text_other(const abi::HostEvent* event);
// (call id, tool name, arguments) of kinds 24, 25, 29 (lossy copies).
std::optional<std::tuple<std::string, std::string, std::string>> tool_call_event(
    const abi::HostEvent* event);

}  // namespace qel::sdk
