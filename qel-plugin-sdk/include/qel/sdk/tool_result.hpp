#pragma once
// The JSON text of a finished call.
#include <optional>
#include <string>
#include <string_view>

#include "qel/json/json.hpp"

namespace qel::sdk {

// {"content":[{"type":"text","text":text}]} plus "details" when given, as
// compact JSON.
std::string tool_result_json(std::string_view text,
                             const std::optional<json::Value>& details = std::nullopt);

}  // namespace qel::sdk
