#pragma once
// A temporary project and agent directory, and one stand-in host with the
// permissions plug-in loaded through its real entry.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "qel/harness/plugin_fixture.hpp"
#include "qel/json/json.hpp"

namespace qel::permissions::testing {

namespace fs = std::filesystem;

using harness::testing::read_file;
using harness::testing::ScopedEnv;
using harness::testing::write_file;

struct CallResult {
  uint32_t status = 0;
  std::string text;    // the poll text: the tool result JSON or the error
  json::Value output;  // status 1: the tool's own output object
};

class PermissionsTest : public harness::testing::PluginTest {
 protected:
  PermissionsTest()
      : root_dir_("qel-permissions-test"),
        root_(root_dir_.path()),
        agent_env_("QEL_AGENT_DIR", (root_ / "agent").string()),
        userprofile_env_("USERPROFILE", std::nullopt),
        home_env_("HOME", (root_ / "home").string()) {
    fs::create_directories(project());
  }

  void SetUp() override { ASSERT_EQ(load_plugin(QEL_PERMISSIONS_PATH), 0u); }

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
    const harness::testing::ToolReply reply =
        harness::testing::tool_reply(host_->call_tool("permissions", arguments));
    EXPECT_EQ(reply.polls, 1u);
    CallResult result{reply.status, reply.text, json::Value()};
    if (result.status == 1) {
      EXPECT_EQ(reply.result.size(), 1u) << "no details expected: " << result.text;
      auto inner = json::parse(reply.content);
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

 private:
  harness::testing::TempDir root_dir_;
  fs::path root_;
  ScopedEnv agent_env_;
  ScopedEnv userprofile_env_;
  ScopedEnv home_env_;
};

}  // namespace qel::permissions::testing
