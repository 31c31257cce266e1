#pragma once
// The outcome frame's text, read part by part: a parse costs 20 to 90 times
// its text, so each part is held to what an honest engine can put there, in
// bytes, values and nesting, before it is parsed, and the run's time is
// looked at after each part. The log and the call list are not parsed at
// all: the worker reports its own (they read as empty arrays here).
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "qel/json/json.hpp"
#include "qel/result.hpp"

namespace qel::codemode {

// The outcome object, none when `time_up` answered true after a part; an
// error for a text no honest engine writes. `id_bytes` is the longest result
// id the host gave the run, as JSON text, which the native output may name.
[[nodiscard]] Result<std::optional<json::Value>> read_outcome(std::string_view text,
                                                              size_t id_bytes,
                                                              const std::function<bool()>& time_up);

}  // namespace qel::codemode
