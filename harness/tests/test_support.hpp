#pragma once
// What the harness suites share: the paths of the fixture plug-ins and the
// program, a load that must register, and a finished call's details.
#include <gtest/gtest.h>

#include <string>

#include "qel/harness/host.hpp"
#include "qel/harness/plugin_fixture.hpp"

namespace qel::harness::testing {

inline const std::string kWellBehaved = HARNESS_FIXTURE_WELL_BEHAVED_PATH;
inline const std::string kMisbehaving = HARNESS_FIXTURE_MISBEHAVING_PATH;
inline const std::string kThreaded = HARNESS_FIXTURE_THREADED_PATH;
inline const std::string kCli = QEL_HARNESS_PATH;

// Loads a fixture and insists that it registered.
inline void load_ok(Host& host, const std::string& path) {
  auto loaded = host.load(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  ASSERT_EQ(*loaded, 0u);
}

}  // namespace qel::harness::testing
