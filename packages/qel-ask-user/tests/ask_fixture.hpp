#pragma once
// The plug-in keeps its table and its request counter for the life of the
// process, so every test loads its own copy of the library: a fresh file is
// a fresh dlopen.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "qel/harness/plugin_fixture.hpp"
#include "qel/json/json.hpp"
#include "qel/json/member.hpp"

namespace qel::ask::testing {

namespace fs = std::filesystem;
using json::Value;

inline constexpr uint32_t kUiDialog = 17;

inline std::string fresh_plugin_copy() {
  static std::atomic<int> copies{0};
  const fs::path copy =
      fs::temp_directory_path() / ("qel_ask_user-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(copies.fetch_add(1)) + ".so");
  fs::copy_file(QEL_ASK_USER_PATH, copy, fs::copy_options::overwrite_existing);
  return copy.string();
}

inline Value parse(const std::string& text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : Value(nullptr);
}

class AskTest : public harness::testing::PluginTest {
 public:
  uint32_t load(harness::HostOptions options = {}, const harness::TableOptions& table = {}) {
    if (!host_) make_host(std::move(options));
    if (path_.empty()) path_ = fresh_plugin_copy();
    auto result = host_->load(path_, table);
    EXPECT_TRUE(result.ok()) << result.error();
    return result.ok() ? *result : 9999;
  }

  // Loads with a UiDialog script of {"op", "reply"} steps.
  void start_with_script(const char* script) {
    harness::HostOptions options;
    options.dialog_script = parse(script);
    ASSERT_EQ(load(std::move(options)), 0u);
  }
  void start_with(harness::ActionOverride fake) {
    harness::HostOptions options;
    options.action_override = std::move(fake);
    ASSERT_EQ(load(std::move(options)), 0u);
  }

  void TearDown() override {
    PluginTest::TearDown();
    host_.reset();
    if (!path_.empty()) fs::remove(path_);
  }

  // Drops the host (after checking it for breaches) and the plug-in copy, so
  // the next load() starts a new host with a new copy.
  void restart() {
    if (host_) expect_no_breach(*host_);
    host_.reset();
    if (!path_.empty()) fs::remove(path_);
    path_.clear();
  }

  uint64_t begin(const std::string& raw_arguments, const std::string& call_id = "call-1") {
    auto token = host_->start("ask_user", raw_arguments, call_id);
    EXPECT_TRUE(token.ok()) << token.error();
    return token.ok() ? *token : 0;
  }
  harness::PollOutcome poll(uint64_t token) {
    auto outcome = host_->poll("ask_user", token);
    EXPECT_TRUE(outcome.ok()) << outcome.error();
    return outcome.ok() ? *outcome : harness::PollOutcome{};
  }

  // The UiDialog requests since `from`, each with its requestId checked for
  // the ask-{pid}-{n}-{ns} shape and replaced by "ask-N" for comparison.
  std::vector<std::string> dialog_requests(size_t from = 0) const {
    static const std::regex id_shape("ask-([0-9]+)-([0-9]+)-([0-9]+)");
    std::vector<std::string> out;
    auto all = host_->actions();
    for (size_t i = from; i < all.size(); ++i) {
      EXPECT_EQ(all[i].action, kUiDialog);
      EXPECT_EQ(all[i].ctx, host_->runtime_ctx());
      Value request = parse(all[i].request);
      if (const std::string* requested = json::string_member(request, "requestId")) {
        std::smatch parts;
        const std::string id = *requested;
        EXPECT_TRUE(std::regex_match(id, parts, id_shape)) << id;
        if (!parts.empty()) {
          EXPECT_EQ(parts[1].str(), std::to_string(::getpid()));
          request["requestId"] = "ask-" + parts[2].str();
        }
      }
      out.push_back(json::write(request));
    }
    return out;
  }
  size_t action_count() const { return host_->actions().size(); }

  std::string path_;
};

// The ui object the plug-in opens for a plain input question.
inline std::string input_ui(const std::string& id, const std::string& question) {
  return R"({"kind":"input","id":")" + id + R"(","header":null,"question":")" + question +
         R"(","context":null,"options":[],"allowMultiple":false,"allowFreeform":true,)"
         R"("allowComment":false,"suggest":null,"displayMode":null,"timeout":null})";
}

inline std::string open_request(int n, const std::string& ui, const std::string& call = "call-1") {
  return R"({"op":"open","requestId":"ask-)" + std::to_string(n) + R"(","toolCall":")" + call +
         R"(","ui":)" + ui + "}";
}
inline std::string op_request(const char* op, int n) {
  return std::string(R"({"op":")") + op + R"(","requestId":"ask-)" + std::to_string(n) + R"("})";
}

}  // namespace qel::ask::testing
