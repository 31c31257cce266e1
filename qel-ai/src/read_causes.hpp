#pragma once
// The failure causes of the record readers. They use the wording that
// reaches the user on the value path ("missing field `id`", "invalid type:
// null, expected a string"); the read context adds the path of the failing
// value for the text readers' descriptions.
#include <span>
#include <string>
#include <string_view>

#include "qel/json/node.hpp"
#include "qel/result.hpp"

namespace qel::ai {

using json::Node;

// How a value is shown in an invalid-type cause: "null", "boolean `true`",
// "integer `5`", "floating point `5.0`", "string \"a\"", "sequence", "map".
[[nodiscard]] std::string describe_found(const Node& value);

[[nodiscard]] Error invalid_type(const Node& found, std::string_view expected);
[[nodiscard]] Error missing_field(std::string_view key);
[[nodiscard]] Error duplicate_field(std::string_view key);
[[nodiscard]] Error unknown_variant(std::string_view name, std::span<const std::string_view> names);
[[nodiscard]] Error invalid_length(std::size_t length, std::string_view expected);
// "invalid value: map, expected map with a single key".
[[nodiscard]] Error not_single_key();

// A string shown in double quotes, with quotes, backslashes and control
// characters (C0, DEL and C1) escaped.
[[nodiscard]] std::string show_quoted(std::string_view text);

}  // namespace qel::ai
