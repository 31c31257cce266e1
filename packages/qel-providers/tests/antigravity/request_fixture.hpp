#pragma once
// Helpers of the Antigravity request-side tests: JSON from text and the
// compact text of a value with its member order.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "qel/json/json.hpp"

namespace qel::providers::antigravity::testing {

using json::Value;

inline Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.ok()) << text << ": " << (value.ok() ? "" : value.error());
  return value.ok() ? std::move(*value) : Value();
}

// Order-sensitive and kind-sensitive (1 and 1.0 differ).
inline std::string text(const Value& value) {
  return json::write(value);
}

}  // namespace qel::providers::antigravity::testing
