#pragma once
// Plan mode keeps process-wide state from its first load, so every test
// loads its own copy of the library: a fresh file is a fresh dlopen.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qel/harness/host.hpp"
#include "qel/json/json.hpp"

namespace qel::plan::testing {

namespace fs = std::filesystem;

inline constexpr uint32_t kSendUserMessage = 1;
inline constexpr uint32_t kAppendEntry = 2;
inline constexpr uint32_t kGetActiveTools = 4;
inline constexpr uint32_t kSetActiveTools = 5;
inline constexpr uint32_t kGetSessionBranch = 20;

inline const char* const kPlanTools = R"({"tools":["read","bash","docs","plan_mode_complete"]})";

inline std::string fresh_plugin_copy() {
  static std::atomic<int> copies{0};
  const fs::path copy =
      fs::temp_directory_path() / ("qel_plan_mode-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(copies.fetch_add(1)) + ".so");
  fs::copy_file(QEL_PLAN_MODE_PATH, copy, fs::copy_options::overwrite_existing);
  return copy.string();
}

class PlanTest : public ::testing::Test {
 public:
  uint32_t load(harness::HostOptions options = {}) {
    host_ = std::make_unique<harness::Host>(std::move(options));
    const std::string copy = fresh_plugin_copy();
    auto result = host_->load(copy);
    fs::remove(copy);
    EXPECT_TRUE(result.ok()) << result.error();
    return result.ok() ? *result : 9999;
  }

  // Loads with the given active tools and an optional action override.
  void start(const char* active_tools = R"(["edit","read","write"])",
             harness::ActionOverride override_fn = nullptr) {
    harness::HostOptions options;
    options.active_tools = json::parse(active_tools).value();
    options.action_override = std::move(override_fn);
    ASSERT_EQ(load(std::move(options)), 0u);
  }

  void TearDown() override {
    if (host_) {
      EXPECT_TRUE(host_->breaches().empty());
    }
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

  std::unique_ptr<harness::Host> host_;
};

using Actions = std::vector<std::pair<uint32_t, std::string>>;

}  // namespace qel::plan::testing
