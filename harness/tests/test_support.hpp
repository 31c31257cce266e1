#pragma once
#include <gtest/gtest.h>

#include <string>

#include "qel/harness/host.hpp"

namespace qel::harness::testing {

inline const std::string kWellBehaved = QEL_HARNESS_WELL_BEHAVED;
inline const std::string kMisbehaving = QEL_HARNESS_MISBEHAVING;
inline const std::string kCli = QEL_HARNESS_CLI;

// Loads a fixture and insists that it registered.
inline void load_ok(Host& host, const std::string& path) {
  auto loaded = host.load(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  ASSERT_EQ(*loaded, 0u);
}

// The "details" object of a finished tool call.
inline Value details_of(const ToolOutcome& outcome) {
  auto parsed = json::parse(outcome.text);
  if (!parsed || !parsed->is_object() || !parsed->contains("details")) return Value();
  return (*parsed)["details"];
}

}  // namespace qel::harness::testing
