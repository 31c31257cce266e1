#pragma once
// The codemode suites' fixture: a host with the plug-in loaded behind the
// scripted ToolProgram service, and calls that hand back their outcome.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "qel/harness/host.hpp"
#include "qel/harness/plugin_fixture.hpp"
#include "tool_program_host.hpp"

namespace qel::codemode::testing {

inline const std::string kPlugin = QEL_CODEMODE_PATH;

// One harness host with the codemode plug-in loaded and the scripted
// ToolProgram service behind action 30.
class CodemodeTest : public harness::testing::PluginTest {
 protected:
  void SetUp() override { start_host(service.options()); }
  // The host goes before the service its action override reaches.
  void TearDown() override {
    PluginTest::TearDown();
    host_.reset();
  }

  void start_host(harness::HostOptions options) {
    make_host(std::move(options));
    ASSERT_EQ(load_plugin(kPlugin), 0u);
  }

  harness::CallContext context() const {
    harness::CallContext context;
    context.runtime_key = service.runtime_key;
    return context;
  }

  // One whole call: its final status and text.
  harness::ToolOutcome call(const Value& arguments) {
    auto outcome = host_->call_tool("codemode", arguments, context());
    EXPECT_TRUE(outcome.ok()) << outcome.error();
    return outcome.ok() ? *outcome : harness::ToolOutcome{};
  }

  // The envelope of a finished call (status 1).
  Value envelope(const Value& arguments) {
    harness::ToolOutcome outcome = call(arguments);
    EXPECT_EQ(outcome.status, 1u) << outcome.text;
    auto parsed = json::parse(outcome.text);
    EXPECT_TRUE(parsed.ok()) << outcome.text;
    return parsed.ok() ? *parsed : Value();
  }

  // The execution outcome of a script (the envelope's details).
  Value run(const std::string& code, uint64_t timeout_ms = 10000) {
    Value result = envelope({{"code", code}, {"timeoutMs", timeout_ms}});
    return result["result"]["details"];
  }

  // A plain script still runs after whatever the test did.
  void expect_host_goes_on() {
    Value outcome = run("return 1 + 1;");
    EXPECT_EQ(outcome["status"], "completed");
    EXPECT_EQ(outcome["result"], 2);
  }

  ToolProgramHost service;
};

}  // namespace qel::codemode::testing
