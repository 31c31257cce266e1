// Registration through the real entry: table checks, the hook before the
// tools, refusals, and the three definitions.
#include <gtest/gtest.h>

#include "qel/harness/host.hpp"
#include "qel/harness/plugin_fixture.hpp"

namespace qel::orchestrator {
namespace {

using harness::HostOptions;
using harness::TableOptions;

class OrchestratorRegistration : public harness::testing::PluginTest {
 protected:
  std::vector<std::string> registered() const {
    std::vector<std::string> names;
    for (const auto& entry : host_->registrations()) {
      names.push_back(entry.kind + (entry.name.empty() ? "" : ":" + entry.name));
    }
    return names;
  }
};

TEST_F(OrchestratorRegistration, RegistersTheHookThenTheThreeTools) {
  make_host();
  EXPECT_EQ(load_plugin(QEL_ORCHESTRATOR_PATH), 0u);
  EXPECT_EQ(registered(), (std::vector<std::string>{"prompt_hook", "tool:subagent", "tool:plan",
                                                    "tool:dispatch"}));
}

}  // namespace
}  // namespace qel::orchestrator
