#pragma once
// The JSON value type by name only. A header that merely declares functions
// taking or giving values includes this one rather than value.hpp: nlohmann's
// full header costs every file that includes it seconds of compile time.
#include <nlohmann/json_fwd.hpp>

namespace qel::json {

// Objects keep their keys in first-insertion order; numbers are held as
// unsigned, signed or float as they were stored.
using Value = nlohmann::ordered_json;

struct Node;

}  // namespace qel::json
