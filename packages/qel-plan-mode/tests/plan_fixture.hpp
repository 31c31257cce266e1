#pragma once
// Plan mode keeps process-wide state from its first load, so every test
// loads its own copy of the library: a fresh file is a fresh dlopen.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qel/harness/plugin_fixture.hpp"
#include "qel/json/json.hpp"

namespace qel::plan::testing {

inline constexpr uint32_t kSendUserMessage = 1;
inline constexpr uint32_t kAppendEntry = 2;
inline constexpr uint32_t kGetActiveTools = 4;
inline constexpr uint32_t kSetActiveTools = 5;
inline constexpr uint32_t kGetSessionBranch = 20;

inline const char* const kPlanTools = R"({"tools":["read","bash","docs","plan_mode_complete"]})";

class PlanTest : public harness::testing::PluginTest {
 public:
  uint32_t load(harness::HostOptions options = {}) {
    make_host(std::move(options));
    return load_plugin(QEL_PLAN_MODE_PATH, {}, true);
  }

  // Loads with the given active tools and an optional action override.
  void start(const char* active_tools = R"(["edit","read","write"])",
             harness::ActionOverride override_fn = nullptr) {
    harness::HostOptions options;
    options.active_tools = json::parse(active_tools).value();
    options.action_override = std::move(override_fn);
    ASSERT_EQ(load(std::move(options)), 0u);
  }

  // (action, request) of every runtime action since `from`.
  std::vector<std::pair<uint32_t, std::string>> actions(std::size_t from = 0) const {
    std::vector<std::pair<uint32_t, std::string>> out;
    auto all = host_->actions();
    for (std::size_t i = from; i < all.size(); ++i) out.emplace_back(all[i].action, all[i].request);
    return out;
  }
  std::size_t action_count() const { return host_->actions().size(); }

  harness::ToolOutcome tool(const std::string& name, const json::Value& arguments) {
    auto outcome = host_->call_tool(name, arguments);
    EXPECT_TRUE(outcome.ok()) << outcome.error();
    return outcome.ok() ? *outcome : harness::ToolOutcome{};
  }

  json::Value command(const std::string& args) {
    auto outcome = host_->run_command("plan", args);
    EXPECT_TRUE(outcome.ok()) << outcome.error();
    if (!outcome.ok()) return nullptr;
    EXPECT_EQ(outcome->result, 0u);
    EXPECT_TRUE(outcome->reply_written);
    auto parsed = json::parse(outcome->reply);
    EXPECT_TRUE(parsed.ok()) << outcome->reply;
    return parsed.ok() ? *parsed : json::Value(nullptr);
  }

  std::string status_text() { return command("show")["text"].get<std::string>(); }
};

using Actions = std::vector<std::pair<uint32_t, std::string>>;

}  // namespace qel::plan::testing
