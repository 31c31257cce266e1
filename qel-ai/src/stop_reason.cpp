#include "qel/ai/stop_reason.hpp"

#include <array>
#include <string>
#include <string_view>

#include "qel/json/value.hpp"
#include "read_values.hpp"
#include "readers.hpp"

namespace qel::ai {
namespace {

// In StopReason order. The tool-call member is all lower case on the wire.
constexpr std::array<std::string_view, 7> kStopReasonNames = {
    "pending", "stop", "length", "tooluse", "error", "aborted", "deferred",
};

}  // namespace

std::string_view stop_reason_name(StopReason reason) {
  return kStopReasonNames[static_cast<std::size_t>(reason)];
}

json::Value stop_reason_to_json(StopReason reason) {
  return json::Value(std::string(stop_reason_name(reason)));
}

Result<StopReason> read_stop_reason(const Node& value, ReadContext& context) {
  return read_enum_as<StopReason>(value, kStopReasonNames, context);
}

}  // namespace qel::ai
