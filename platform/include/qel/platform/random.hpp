#pragma once
// Bytes from the system's cryptographically secure random source.
#include <cstdint>
#include <span>

#include "qel/result.hpp"

namespace qel::platform {

// Fills all of `out`. Blocks only until the system's source is seeded,
// which happens early in boot. Error: the failing call's os_error_text().
[[nodiscard]] Status fill_random(std::span<std::uint8_t> out);

}  // namespace qel::platform
