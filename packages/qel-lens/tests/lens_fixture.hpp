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
#include "qel/json/json.hpp"

namespace qel::lens::testing {

namespace fs = std::filesystem;

// Process ids that still run (zombies do not count: a killed process whose
// new parent has not reaped it yet runs nothing any more) in process group
// `group`, after giving a killed group up to two seconds to go.
inline std::vector<pid_t> live_group_members(pid_t group) {
  std::vector<pid_t> members;
  for (int attempt = 0; attempt < 100; ++attempt) {
    members.clear();
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      const size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      // After the command name: " state ppid pgrp ..."
      char state = 0;
      long parent = 0, pgrp = 0;
      if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld", &state, &parent, &pgrp) != 3)
        continue;
      if (pgrp == group && state != 'Z') members.push_back(static_cast<pid_t>(std::stol(name)));
    }
    if (members.empty()) return members;
    ::usleep(20000);
  }
  return members;
}

inline bool gone_or_zombie(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t close = line.rfind(')');
    if (close != std::string::npos && line.compare(close + 1, 2, " Z") == 0) return true;
    ::usleep(20000);
  }
  return false;
}

// The number a fake program wrote to `file` (its $$ or $!), or 0.
inline pid_t read_pid(const fs::path& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

struct Call {
  uint32_t status = 0;
  std::string text;  // status 1: the result text; status 2: the error
};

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

  // A fake cargo: a shell script body.
  void fake_cargo(const std::string& body) {
    const fs::path path = root_ / "bin" / "cargo";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }

  Call call(const json::Value& arguments) {
    auto outcome = host_->call_tool("code_lens", arguments);
    EXPECT_TRUE(outcome.ok());
    Call result;
    if (!outcome.ok()) return result;
    EXPECT_EQ(outcome->polls.size(), 1u);
    result.status = outcome->status;
    result.text = outcome->text;
    if (result.status == 1) {
      auto parsed = json::parse(outcome->text);
      EXPECT_TRUE(parsed.ok());
      EXPECT_EQ(parsed->size(), 1u) << "no details expected";
      result.text = (*parsed)["content"][0]["text"].get<std::string>();
    }
    return result;
  }

  fs::path root_;
  std::string old_path_;
};

}  // namespace qel::lens::testing
