#pragma once
// The gate keeps process-wide state from its first load (the kept host
// entries, the on switch, the request counter), so every test loads its own
// copy of the library: a fresh file is a fresh dlopen with fresh state.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel/harness/plugin_fixture.hpp"
#include "qel/json/json.hpp"

namespace qel::gate::testing {

inline constexpr uint32_t kGetCliFlag = 16;
inline constexpr uint32_t kUiDialog = 17;

using harness::testing::PluginCopy;
using harness::testing::ScopedEnv;
using harness::testing::StderrCapture;

struct Loaded {
  std::unique_ptr<harness::Host> host;
  uint32_t result = 0;
  std::string notices;  // standard error during the load
};

inline Loaded load_gate(harness::HostOptions options) {
  Loaded loaded;
  loaded.host = std::make_unique<harness::Host>(std::move(options));
  PluginCopy copy(QEL_PERMISSION_GATE_PATH);
  StderrCapture capture;
  auto result = loaded.host->load(copy.path());
  loaded.notices = capture.text();
  EXPECT_TRUE(result.ok()) << result.error();
  if (result.ok()) loaded.result = *result;
  return loaded;
}

inline std::vector<harness::ActionRecord> actions_of(const harness::Host& host, uint32_t action) {
  std::vector<harness::ActionRecord> picked;
  for (harness::ActionRecord& record : host.actions()) {
    if (record.action == action) picked.push_back(std::move(record));
  }
  return picked;
}

inline bool subscribed_to_tool_calls(const harness::Host& host) {
  for (const harness::Registration& registration : host.registrations()) {
    if (registration.kind == "subscribe" && registration.event_kind == 29) return true;
  }
  return false;
}

// A gate switched on by its flag, with a dialog script, and no environment
// variable in the way.
class GateTest : public harness::testing::PluginTest {
 protected:
  GateTest() : env_("QEL_PERMISSION_GATE", std::nullopt) {}

  void start_gate(harness::HostOptions options = {}) {
    options.flags["permission-gate"] = true;
    loaded_ = load_gate(std::move(options));
    ASSERT_EQ(loaded_.result, 0u);
    ASSERT_TRUE(subscribed_to_tool_calls(*loaded_.host));
  }

  void TearDown() override {
    if (loaded_.host) expect_no_breach(*loaded_.host);
    PluginTest::TearDown();
  }

  struct Outcome {
    uint32_t result = 0;
    std::string notices;
  };
  Outcome gate(const std::string& tool, const std::string& args,
               const std::string& call_id = "c1") {
    StderrCapture capture;
    std::vector<uint32_t> results =
        loaded_.host->send_event(qel::abi::EventKind::ToolCall, call_id, tool, args);
    Outcome outcome;
    outcome.notices = capture.text();
    EXPECT_EQ(results.size(), 1u);
    if (!results.empty()) outcome.result = results[0];
    return outcome;
  }

  std::vector<json::Value> dialog_requests() const {
    std::vector<json::Value> requests;
    for (const harness::ActionRecord& record : actions_of(*loaded_.host, kUiDialog)) {
      auto parsed = json::parse(record.request);
      EXPECT_TRUE(parsed.ok()) << record.request;
      if (parsed.ok()) requests.push_back(std::move(*parsed));
    }
    return requests;
  }

  ScopedEnv env_;
  Loaded loaded_;
};

}  // namespace qel::gate::testing
