#pragma once
// The code_lens suites' fixture: the plug-in loaded into the fixture's host,
// a temporary directory whose bin/ stands first on PATH (for fake cargo
// programs) before /usr/bin:/bin, and helpers that look at processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qel/harness/plugin_fixture.hpp"
#include "qel/harness/processes.hpp"
#include "qel/json/json.hpp"

namespace qel::lens::testing {

namespace fs = std::filesystem;

using harness::testing::gone_or_zombie;
using harness::testing::live_group_members;

// The number a fake program wrote to `file` (its $$ or $!), or 0.
inline pid_t read_pid(const fs::path& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

using harness::testing::ToolReply;

// Shell commands that make the current directory a git repository whose one
// commit holds f ("a\n").
inline const std::string kOneCommit =
    "git init -q && git config user.email t@t && git config user.name t && printf 'a\\n' > f"
    " && git add f && git commit -qm one";

class CodeLens : public harness::testing::PluginTest {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qel-lens-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "bin");
    if (const char* path = std::getenv("PATH")) old_path_ = path;
    ::setenv("PATH", ((root_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    ASSERT_EQ(load_plugin(QEL_LENS_PATH), 0u);
  }
  void TearDown() override {
    PluginTest::TearDown();
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(root_);
  }

  // Makes `repo` a git repository whose one commit holds f ("a\n"), then
  // runs `then` in it (shell commands; none when empty). Whether every
  // command succeeded.
  [[nodiscard]] static bool one_commit_repo(const fs::path& repo, const std::string& then = "") {
    fs::create_directories(repo);
    const std::string script =
        "cd " + repo.string() + " && " + kOneCommit + (then.empty() ? "" : " && " + then);
    return std::system(script.c_str()) == 0;
  }

  // A fake cargo: a shell script body.
  void fake_cargo(const std::string& body) {
    const fs::path path = root_ / "bin" / "cargo";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }

  // One whole call, answered in one poll and without details.
  ToolReply call(const json::Value& arguments) {
    ToolReply reply = harness::testing::tool_reply(host_->call_tool("code_lens", arguments));
    EXPECT_EQ(reply.polls, 1u);
    if (reply.status == 1) EXPECT_EQ(reply.result.size(), 1u) << "no details expected";
    return reply;
  }

  fs::path root_;
  std::string old_path_;
};

}  // namespace qel::lens::testing
