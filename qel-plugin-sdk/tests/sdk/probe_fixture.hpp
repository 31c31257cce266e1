#pragma once
// Loads the probe plug-ins into the stand-in host. The tests of the suite
// share a process and a plug-in's state lives as long as it is loaded, so
// every load is of a private copy: each starts with the plug-in's state fresh
// (tokens from 1, no kept table).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "qel/harness/plugin_fixture.hpp"
#include "qel/json/json.hpp"

namespace qel::sdk::testing {

using harness::testing::tool_reply;

inline const std::string kProbePath = QEL_PROBE_PATH;
inline const std::string kProbeTwinPath = QEL_PROBE_TWIN_PATH;
inline const std::string kProbeProviderPath = QEL_PROBE_PROVIDER_PATH;
inline const std::string kProbeContainedPath = QEL_PROBE_CONTAINED_PATH;

// Loads a private copy of the plug-in at `path` into `host`.
Result<uint32_t> load_fresh(harness::Host& host, const std::string& path, bool null_table = false);

class ProbeTest : public harness::testing::PluginTest {
 protected:
  // Starts a host with `options` and loads the probe, which must accept it.
  void load_probe(harness::HostOptions options = {});
  void TearDown() override;

  // One whole call of a probe tool; the outcome must be final.
  harness::ToolOutcome call(const std::string& tool, const json::Value& arguments,
                            const harness::CallContext& context = {});
  // The requests of every SetStatus action the probe made, parsed.
  json::Value status_requests() const;
};

}  // namespace qel::sdk::testing
