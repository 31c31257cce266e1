// The system-prompt hook: when the guide applies (environment and the goal
// file of the working directory) and the replies it writes.
#include <unistd.h>

#include "orchestrator_fixture.hpp"

namespace qel::orchestrator::testing {
namespace {

using harness::testing::ScopedEnv;
using harness::testing::TempDir;

// The working directory belongs to the whole process, so instances must nest: each puts back the
// directory it found when it was built.
class ScopedCwd {
 public:
  // The old directory is captured in the initialiser list, before the body moves; read any later,
  // it would already be the new one.
  explicit ScopedCwd(const std::filesystem::path& path) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// Length of the guide from its heading to its last character, without the prompt and blank line
// before it. It has to change together with the guide's text.
constexpr size_t kGuideBytes = 715;

class OrchestratorGuide : public OrchestratorTest {
 protected:
  void SetUp() override {
    // The plug-in is loaded while the process is still in its starting directory; only the hook
    // calls run inside the temporary one.
    OrchestratorTest::SetUp();
    cwd_ = std::make_unique<ScopedCwd>(dir_.path());
  }
  void TearDown() override {
    // Leaves the temporary directory before the base tears down and before dir_ is destroyed, so
    // the process never stands in a removed directory.
    cwd_.reset();
    OrchestratorTest::TearDown();
  }
  void goal_file(const std::optional<std::string>& text) {
    // Clears what the previous table row left, so that nullopt really means no goal file.
    std::filesystem::remove_all(dir_ / ".qel");
    if (text) harness::testing::write_file(dir_ / ".qel" / "goals.json", *text);
  }
  std::string hook(const std::string& request) {
    auto reply = host_->prompt_hook(request);
    EXPECT_TRUE(reply.ok()) << reply.error();
    // EXPECT_TRUE does not stop the test, so a failed reply must not be dereferenced here.
    return reply.ok() ? *reply : std::string();
  }
  bool guide_added() { return hook(R"({"systemPrompt":"base"})") != "{}"; }

  TempDir dir_{"qel-orchestrator-guide"};
  std::unique_ptr<ScopedCwd> cwd_;
};

// The rows fix an order of precedence. A set subagent variable turns the guide off whatever else
// holds; next comes the switch, trimmed and compared without regard to case; only when the switch
// is unset or not a known word does the goal file decide, and there the status must be exactly
// "active". So "Off" beats an active goal, while "maybe" lets it through.
TEST_F(OrchestratorGuide, WhenTheGuideApplies) {
  const std::string active = R"({"active":{"objective":"x","status":"active"}})";
  struct Case {
    const char* what;
    // nullopt leaves the variable unset or the file absent, which differs from an empty value.
    std::optional<std::string> subagent, guide, goals;
    bool expected;
  };
  const Case cases[] = {
      {"nothing set, no goal file", {}, {}, {}, false},
      {"active goal", {}, {}, active, true},
      {"child run, even with 0", "0", {}, active, false},
      {"child run, empty value", "", " on ", active, false},
      {"switch on, padded capitals", {}, " TRUE ", {}, true},
      {"switch 1/yes/on", {}, "yes", {}, true},
      {"switch off beats the goal", {}, "Off", active, false},
      {"switch 0", {}, "0", active, false},
      {"other words fall back to the goal", {}, "maybe", active, true},
      {"blank falls back too", {}, "  ", {}, false},
      {"goal null", {}, {}, R"({"active":null})", false},
      {"goal paused", {}, {}, R"({"active":{"status":"paused"}})", false},
      {"status compared exactly", {}, {}, R"({"active":{"status":"Active"}})", false},
      {"no status", {}, {}, R"({"active":{}})", false},
      {"no active key", {}, {}, R"({"goals":[]})", false},
      {"not JSON", {}, {}, "{active", false},
      {"not UTF-8", {}, {}, "{\"active\":{\"status\":\"active\",\"n\":\"\xff\"}}", false},
      {"top level not an object", {}, {}, "[1]", false},
  };
  for (const Case& c : cases) {
    // The plug-in was loaded in SetUp, before these variables change, so the table holds only if
    // the environment and goal file are read on each hook call.
    ScopedEnv subagent("QEL_ORCHESTRATOR_SUBAGENT", c.subagent);
    ScopedEnv guide("QEL_ORCHESTRATOR_GUIDE", c.guide);
    goal_file(c.goals);
    EXPECT_EQ(guide_added(), c.expected) << c.what;
  }
}

TEST_F(OrchestratorGuide, RepliesWithTheGuideOnce) {
  ScopedEnv subagent("QEL_ORCHESTRATOR_SUBAGENT", std::nullopt);
  ScopedEnv guide("QEL_ORCHESTRATOR_GUIDE", "1");
  const std::string reply = hook(R"({"systemPrompt":"You are P."})");
  auto parsed = json::parse(reply);
  ASSERT_TRUE(parsed.ok()) << reply;
  ASSERT_EQ(parsed->size(), 1u);
  const std::string prompt = (*parsed)["systemPrompt"].get<std::string>();
  // Must be an ASSERT: the substr below relies on this prefix being there.
  ASSERT_TRUE(prompt.starts_with("You are P.\n\n## Subagent orchestration\n\nFor work that"));
  // Skips the 10 characters of "You are P." and two line feeds, leaving the bare guide for the
  // size check and the table further down.
  const std::string text = prompt.substr(std::string("You are P.\n\n").size());
  EXPECT_EQ(text.size(), kGuideBytes);
  EXPECT_TRUE(text.ends_with("whole\nworkflow with `bash`."));

  // The guide's marker anywhere means the prompt already has it.
  EXPECT_EQ(hook(json::write(Value{{"systemPrompt", prompt}})), "{}");
  EXPECT_EQ(hook(R"({"systemPrompt":"see ## Subagent orchestration above"})"), "{}");

  struct Case {
    const char* request;
    std::string prompt;  // empty: the reply is {}
  };
  // Text that does not parse gets {}. Valid JSON without a string systemPrompt counts as an empty
  // prompt, so the reply opens with the two separating line feeds. In the last row \xc3 starts a
  // two-byte sequence that \x28 cannot continue: the first becomes U+FFFD (\xef\xbf\xbd) and the
  // second stays as "(".
  const Case cases[] = {
      {"", ""},
      {"not json", ""},
      {R"({"systemPrompt":"a"} x)", ""},
      {"{}", "\n\n" + text},
      {R"({"systemPrompt":7})", "\n\n" + text},
      {"[1,2]", "\n\n" + text},
      {"{\"systemPrompt\":\"bad \xc3\x28 byte\"}", "bad \xef\xbf\xbd( byte\n\n" + text},
  };
  for (const Case& c : cases) {
    const std::string answer = hook(c.request);
    if (c.prompt.empty()) {
      EXPECT_EQ(answer, "{}") << c.request;
    } else {
      EXPECT_EQ(answer, json::write(Value{{"systemPrompt", c.prompt}})) << c.request;
    }
  }
}

// The guide variable needs no setting here, because a child run outranks it. The last request is
// well formed, so the answer is the same for good and bad input.
TEST_F(OrchestratorGuide, BadRequestsAnswerEmptyWhenTheGuideIsOff) {
  ScopedEnv subagent("QEL_ORCHESTRATOR_SUBAGENT", "1");
  for (const char* request : {"", "nope", R"({"systemPrompt":"x"})"}) {
    EXPECT_EQ(hook(request), "{}") << request;
  }
}

}  // namespace
}  // namespace qel::orchestrator::testing
