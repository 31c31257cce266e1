#pragma once
// A temporary project and agent directory, and one stand-in host with the
// permissions plug-in loaded through its real entry.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "qel/harness/host.hpp"
#include "qel/json/json.hpp"

namespace qel::permissions::testing {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Sets or unsets an environment variable for one test, restoring it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

struct CallResult {
  uint32_t status = 0;
  std::string text;    // the poll text: the tool result JSON or the error
  json::Value output;  // status 1: the tool's own output object
};

class PermissionsTest : public ::testing::Test {
 protected:
  PermissionsTest()
      : root_(make_root()),
        agent_env_("QEL_AGENT_DIR", (root_ / "agent").string()),
        userprofile_env_("USERPROFILE", std::nullopt),
        home_env_("HOME", (root_ / "home").string()) {
    fs::create_directories(project());
  }
  ~PermissionsTest() override { fs::remove_all(root_); }

  void SetUp() override {
    host_ = std::make_unique<harness::Host>();
    auto loaded = host_->load(QEL_PERMISSIONS_PATH);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    ASSERT_EQ(*loaded, 0u);
  }
  void TearDown() override {
    if (host_) {
      EXPECT_TRUE(host_->breaches().empty());
    }
  }

  fs::path project() const { return root_ / "project"; }
  fs::path project_file() const { return project() / ".zeb" / "permissions.json"; }
  fs::path user_file() const { return root_ / "agent" / "permissions.json"; }

  // One whole call; `cwd` is added as the project directory unless the
  // arguments already say something about it.
  CallResult call(json::Value arguments) {
    if (arguments.is_object() && !arguments.contains("cwd")) arguments["cwd"] = project().string();
    return call_as_is(arguments);
  }

  CallResult call_as_is(const json::Value& arguments) {
    CallResult result;
    auto outcome = host_->call_tool("permissions", arguments);
    EXPECT_TRUE(outcome.ok()) << outcome.error();
    if (!outcome.ok()) return result;
    EXPECT_EQ(outcome->polls.size(), 1u);
    result.status = outcome->status;
    result.text = outcome->text;
    if (result.status == 1) {
      auto parsed = json::parse(result.text);
      EXPECT_TRUE(parsed.ok()) << result.text;
      if (!parsed.ok()) return result;
      EXPECT_EQ(parsed->size(), 1u) << "no details expected: " << result.text;
      auto inner = json::parse((*parsed)["content"][0]["text"].get<std::string>());
      EXPECT_TRUE(inner.ok());
      if (inner.ok()) result.output = std::move(*inner);
    }
    return result;
  }

  // The failure text of a call that must fail.
  std::string error_of(json::Value arguments) {
    CallResult result = call(std::move(arguments));
    EXPECT_EQ(result.status, 2u) << result.text;
    return result.text;
  }

  json::Value listed_rules() {
    CallResult result = call({{"action", "list"}});
    EXPECT_EQ(result.status, 1u) << result.text;
    return result.output["rules"];
  }

  static std::string rules_document(const json::Value& allow, const json::Value& deny) {
    return json::write(json::Value{{"permissions", {{"allow", allow}, {"deny", deny}}}});
  }

  std::unique_ptr<harness::Host> host_;

 private:
  static fs::path make_root() {
    char pattern[] = "/tmp/qel-permissions-test-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    return made ? fs::path(made) : fs::path();
  }

  fs::path root_;
  ScopedEnv agent_env_;
  ScopedEnv userprofile_env_;
  ScopedEnv home_env_;
};

}  // namespace qel::permissions::testing
