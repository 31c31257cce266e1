// The code_lens tool through its real entry, with real git and fake cargo
// programs placed first on PATH.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "qel/harness/plugin_fixture.hpp"
#include "qel/json/json.hpp"

namespace qel::lens::testing {
namespace {

namespace fs = std::filesystem;

// A killed process whose new parent has not reaped it yet is a zombie: it
// runs nothing any more.
bool gone_or_zombie(pid_t pid) {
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

TEST_F(CodeLens, RegistersOneToolWithItsTexts) {
  ASSERT_EQ(host_->registrations().size(), 1u);
  const harness::Registration& tool = host_->registrations()[0];
  EXPECT_EQ(tool.name, "code_lens");
  EXPECT_EQ(tool.description.size(), 753u);
  EXPECT_EQ(tool.parameters.size(), 1533u);
  EXPECT_TRUE(json::parse(tool.parameters).ok());
  EXPECT_NE(tool.parameters.find(R"("enum": ["diff", "cargo", "fmt", "clippy"],)"),
            std::string::npos);

  host_.reset();
  harness::HostOptions no_slot;
  no_slot.null_slots = {"register_tool"};
  harness::HostOptions refused;
  refused.registration_status = {{"register_tool#1", 7}};
  harness::HostOptions old_abi;
  old_abi.abi_version = 3;
  harness::HostOptions small;
  small.table_size = 143;
  struct Case {
    harness::HostOptions options;
    bool null_table;
    uint32_t expected;
  };
  const Case cases[] = {{{}, true, 2},
                        {old_abi, false, 1},
                        {small, false, 3},
                        {no_slot, false, 1},
                        {refused, false, 7}};
  for (const Case& c : cases) {
    harness::Host host(c.options);
    auto loaded = host.load(QEL_LENS_PATH, c.null_table);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(*loaded, c.expected);
    EXPECT_TRUE(host.actions().empty());
    EXPECT_TRUE(host.breaches().empty());
  }
}

TEST_F(CodeLens, DiffInACleanAndADirtyRepository) {
  const fs::path repo = root_ / "repo";
  fs::create_directories(repo);
  const std::string git = "cd " + repo.string() +
                          " && git init -q && git config user.email t@t && git config user.name t"
                          " && printf 'a\\n' > f && git add f && git commit -qm one";
  ASSERT_EQ(std::system(git.c_str()), 0);
  Call clean = call({{"cwd", repo.string()}});
  EXPECT_EQ(clean.status, 1u);
  EXPECT_EQ(clean.text, "check=diff exit=0\n");

  std::ofstream(repo / "f") << "a  \n";
  Call dirty = call({{"check", 5}, {"cwd", repo.string()}});
  EXPECT_EQ(dirty.status, 1u);
  EXPECT_EQ(dirty.text.rfind("check=diff exit=2\nf:1: trailing whitespace.", 0), 0u) << dirty.text;
}

TEST_F(CodeLens, Failures) {
  struct Case {
    json::Value arguments;
    std::string error;
  };
  const Case cases[] = {
      {{{"check", ""}}, "check must be one of: diff, cargo, fmt, clippy"},
      {{{"check", "Diff"}}, "check must be one of: diff, cargo, fmt, clippy"},
      {{{"check", "cargo"}, {"cwd", (root_ / "missing").string()}},
       "unable to run cargo: No such file or directory"},
      {{{"cwd", " "}}, "unable to run git: No such file or directory"},
  };
  fake_cargo("exit 0");
  for (const Case& c : cases) {
    Call result = call(c.arguments);
    EXPECT_EQ(result.status, 2u) << c.arguments.dump();
    EXPECT_EQ(result.text, c.error) << c.arguments.dump();
  }
}

TEST_F(CodeLens, OutputIsJoinedCutAndTrimmed) {
  struct Case {
    const char* what;
    std::string script;
    std::string expected;  // the text after the header line
  };
  const std::string forty(40000, 'x');
  const Case cases[] = {
      {"joined and trimmed", "printf '\\n\\n out'; printf 'err\\n' >&2; exit 3",
       "out"
       "err"},
      {"exactly 40000", "head -c 40000 /dev/zero | tr '\\0' x", forty},
      {"40001", "head -c 40001 /dev/zero | tr '\\0' x", forty + "\n[truncated]"},
      {"cut before a character", "head -c 39999 /dev/zero | tr '\\0' x; printf '\\342\\234\\223'",
       std::string(39999, 'x') + "\n[truncated]"},
      {"stdin is empty", "cat; echo done", "done"},
  };
  for (const Case& c : cases) {
    fake_cargo(c.script);
    Call result = call({{"check", "fmt"}, {"cwd", root_.string()}});
    EXPECT_EQ(result.status, 1u) << c.what;
    const std::string header = std::string("check=fmt exit=") +
                               (c.script.find("exit 3") != std::string::npos ? "3" : "0") + "\n";
    EXPECT_EQ(result.text, header + c.expected) << c.what;
  }
}

TEST_F(CodeLens, LargeStderrReturnsAtExit) {
  fake_cargo("head -c 200000 /dev/zero | tr '\\0' e >&2; exit 101");
  const auto began = std::chrono::steady_clock::now();
  Call result = call({{"check", "clippy"}, {"timeoutSeconds", 30}});
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  EXPECT_EQ(result.status, 1u);
  EXPECT_EQ(result.text, "check=clippy exit=101\n" + std::string(40000, 'e') + "\n[truncated]");
}

// The time-out kills the whole group: a grandchild that kept a pipe open
// neither holds the call nor survives it.
TEST_F(CodeLens, TimeOutKillsTheGroup) {
  const fs::path pid_file = root_ / "grandchild.pid";
  fake_cargo("sleep 30 & echo $! > " + pid_file.string() + "; echo partial; sleep 30");
  const auto began = std::chrono::steady_clock::now();
  Call result = call({{"check", "cargo"}, {"timeoutSeconds", 0}});
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_EQ(result.status, 2u);
  EXPECT_EQ(result.text, "cargo timed out after 1s");
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(gone_or_zombie(grandchild));
}

// After the child exits, a descendant still holding a pipe does not keep
// the call waiting.
TEST_F(CodeLens, PipeHoldingDescendantDoesNotHoldTheCall) {
  fake_cargo("(sleep 30) & echo quick");
  const auto began = std::chrono::steady_clock::now();
  Call result = call({{"check", "cargo"}});
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_EQ(result.status, 1u);
  EXPECT_EQ(result.text, "check=cargo exit=0\nquick");
}

TEST_F(CodeLens, SignalDeathAndPollTexts) {
  fake_cargo("kill -9 $$");
  EXPECT_EQ(call({{"check", "cargo"}}).text, "check=cargo exit=137\n");

  auto poll = [&](uint64_t token) { return host_->poll("code_lens", token).value(); };
  EXPECT_EQ(poll(0).text, "null package handle");
  EXPECT_EQ(poll(424242).text, "invalid or destroyed tool handle");
  auto token = host_->start("code_lens", R"({"check":"nope"})");
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(poll(*token).text, "check must be one of: diff, cargo, fmt, clippy");
  EXPECT_EQ(poll(*token).text, "package tool polled after completion");
  ASSERT_TRUE(host_->cancel("code_lens", *token).ok());
  EXPECT_EQ(poll(*token).text, "package tool cancelled");
  ASSERT_TRUE(host_->release("code_lens", *token).ok());
}

}  // namespace
}  // namespace qel::lens::testing
