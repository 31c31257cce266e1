#pragma once
// Why a model's answer ended.
#include <string_view>

#include "qel/json/fwd.hpp"
#include "qel/result.hpp"

namespace qel::ai {

enum class StopReason { Pending, Stop, Length, ToolUse, Error, Aborted, Deferred };

// "pending", "stop", "length", "tooluse", "error", "aborted", "deferred".
[[nodiscard]] std::string_view stop_reason_name(StopReason reason);

[[nodiscard]] json::Value stop_reason_to_json(StopReason reason);

}  // namespace qel::ai
