#pragma once
// Host command-line flags read back through GetCliFlag.
#include <optional>
#include <string_view>

#include "qel/json/json.hpp"
#include "qel/sdk/kept_table.hpp"

namespace qel::sdk {

// GetCliFlag read as a boolean: a boolean unchanged; a string true unless
// empty or "false" in any ASCII case; anything else (and any failure) false.
bool flag_truthy(const std::optional<json::Value>& value);
// GetCliFlag {"name": name} -> the "value", or none on any failure.
std::optional<json::Value> read_cli_flag(const std::optional<RuntimeLink>& link,
                                         std::string_view name);

}  // namespace qel::sdk
