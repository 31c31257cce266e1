// The two tools: definitions, dispatch, the checks of a completion and the
// outline of a finished plan.
#include "plan_fixture.hpp"
#include "qel/json/member.hpp"

namespace qel::plan::testing {
namespace {

// A call that must complete.
harness::testing::ToolReply result_of(const harness::ToolOutcome& outcome) {
  // Status 1 is a finished call and 2 a failed one. The outcome text is printed because for a
  // failure it holds the reason.
  EXPECT_EQ(outcome.status, 1u) << outcome.text;
  return harness::testing::tool_reply(outcome);
}

// Starts plan mode first, since a completion is refused while it is off. The completion turns it
// off again, so the helper can be called repeatedly on one loaded plugin. A missing outline yields
// an empty string, which no expected outline equals.
std::string outline_of(PlanTest& test, const std::string& plan) {
  test.tool("plan_mode_start", json::Value::object());
  return json::string_member_or(
      result_of(test.tool("plan_mode_complete", {{"plan", plan}})).details, "outline", "");
}

// The order is part of the check: two subscriptions, then the completion tool before the start
// tool, then the command.
TEST_F(PlanTest, RegistersCompleteThenStartThenTheCommand) {
  start();
  const auto& registrations = host_->registrations();
  ASSERT_EQ(registrations.size(), 5u);
  EXPECT_EQ(registrations[0].event_kind, 2u);
  EXPECT_EQ(registrations[1].event_kind, 10u);
  EXPECT_EQ(registrations[2].name, "plan_mode_complete");
  EXPECT_EQ(registrations[3].name, "plan_mode_start");
  EXPECT_EQ(registrations[4].kind, "command");
  EXPECT_EQ(registrations[4].name, "plan");
  // The texts themselves are pinned by tests/golden/list.txt.
  for (size_t i : {2u, 3u}) {
    // Indexes 2 and 3 are the two tools; the subscriptions and the command are left out of the
    // schema check.
    EXPECT_FALSE(registrations[i].description.empty()) << registrations[i].name;
    EXPECT_EQ(harness::testing::schema_faults(registrations[i].parameters),
              std::vector<std::string>{})
        << registrations[i].name;
  }
}

TEST_F(PlanTest, StartAnswersWithTheRequestOrTheDefaultText) {
  start();
  const json::Value result = result_of(tool("plan_mode_start", json::Value::object())).result;
  EXPECT_EQ(
      json::write(result),
      R"({"content":[{"type":"text","text":"Plan mode started. Inspect the repository, then call `plan_mode_complete`."}],"details":{"kind":"plan","active":true}})");
  // Plan mode is already on from the first call, so the later starts only build a reply, and the
  // count must not move.
  const std::size_t before = action_count();
  EXPECT_EQ(result_of(tool("plan_mode_start", {{"request", "  refactor io  "}})).content,
            "Plan mode started for: refactor io");
  EXPECT_EQ(action_count(), before) << "a start while active calls nothing";
  // Whitespace alone trims to nothing and gives the same text as no request.
  EXPECT_EQ(result_of(tool("plan_mode_start", {{"request", " \t "}})).content,
            "Plan mode started. Inspect the repository, then call `plan_mode_complete`.");
}

// Only the outer whitespace goes: the line break between the two steps stays in the text, the
// details and the session entry.
TEST_F(PlanTest, CompleteStoresThePlanAndRestoresTheTools) {
  start(R"(["edit","write"])");
  tool("plan_mode_start", json::Value::object());
  const json::Value result =
      result_of(tool("plan_mode_complete", {{"plan", "\n  1. Parse\n2. Emit  \n"}})).result;
  // Comparing the exact string also fixes the member order, which follows the assignments in
  // run_complete.
  EXPECT_EQ(json::write(result),
            "{\"content\":[{\"type\":\"text\",\"text\":\"**Plan \xC2\xB7 Ready**\\n\\n1. "
            "Parse\\n2. Emit\\n\\nUse `/plan start` or `plan_mode_start` to create a new "
            "plan.\"}],\"details\":{\"kind\":\"plan\",\"plan\":\"1. Parse\\n2. "
            "Emit\",\"outline\":\"Progress: 0/2 complete\\n- \xE2\x97\x8B 1. Parse\\n- "
            "\xE2\x97\x8B 2. Emit\",\"active\":false,\"markdown\":true}}");
  EXPECT_EQ(host_->active_tools(), json::parse(R"(["edit","write"])").value());
  EXPECT_EQ(
      json::write(host_->session_entries().back()),
      R"({"type":"custom","customType":"plan-mode","data":{"active":false,"plan":"1. Parse\n2. Emit"}})");
}

// Plan mode is never started here. The first three cases still report the argument, because that
// check comes first; only the well-formed plan gets as far as the check for an active mode.
TEST_F(PlanTest, CompletionFailures) {
  start();
  struct Case {
    json::Value arguments;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{{"plan", "   "}}, "plan must be a non-empty string"},
      {{{"plan", nullptr}}, "plan must be a non-empty string"},
      {{{"plan", 5}}, "plan must be a non-empty string"},
      {{{"plan", "1. ok"}}, "plan_mode_complete is only available while plan mode is active"},
  };
  for (const Case& c : cases) {
    const harness::ToolOutcome outcome = tool("plan_mode_complete", c.arguments);
    EXPECT_EQ(outcome.status, 2u);
    EXPECT_EQ(outcome.text, c.text) << c.arguments.dump();
  }
  // A refused plan must not be stored, and no host call may have been made for it.
  EXPECT_EQ(command("show")["details"]["plan"], nullptr);
  EXPECT_EQ(action_count(), 0u);
}

TEST_F(PlanTest, PlanLimitCountsCharactersNotBytes) {
  start();
  std::string at_limit;
  for (int i = 0; i < 50000; ++i) at_limit += "\xC3\xA9";  // 2 bytes, one character
  // With 50001 characters the limit is reported although plan mode is off, because the length is
  // checked before the mode.
  const harness::ToolOutcome over = tool("plan_mode_complete", {{"plan", at_limit + "\xC3\xA9"}});
  EXPECT_EQ(over.status, 2u);
  EXPECT_EQ(over.text, "plan must not exceed 50000 characters");
  tool("plan_mode_start", json::Value::object());
  // Exactly 50000 characters remain once the two spaces and the line break are trimmed, so this
  // plan is accepted.
  EXPECT_EQ(tool("plan_mode_complete", {{"plan", "  " + at_limit + "\n"}}).status, 1u);
}

// Calls each tool with the other one's arguments. An empty object sent to plan_mode_complete
// enters the mode, and a plan sent to plan_mode_start completes it.
TEST_F(PlanTest, DispatchFollowsThePlanKeyNotTheToolName) {
  start();
  tool("plan_mode_complete", json::Value::object());
  EXPECT_EQ(command("show")["details"]["active"], true);
  const harness::ToolOutcome completed = tool("plan_mode_start", {{"plan", "1. Go"}});
  EXPECT_EQ(completed.status, 1u);
  EXPECT_EQ(command("show")["details"]["active"], false);
  EXPECT_EQ(tool("plan_mode_start", {{"plan", nullptr}}).text, "plan must be a non-empty string");
}

// The first poll does the work and returns the result, and a further poll gets a fixed text. After
// release the token is rejected, and token 0 has a message of its own.
TEST_F(PlanTest, PollTexts) {
  start();
  auto token = host_->start("plan_mode_start", "{}");
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(host_->poll("plan_mode_start", *token)->status, 1u);
  EXPECT_EQ(host_->poll("plan_mode_start", *token)->text, "plan polled after completion");
  ASSERT_TRUE(host_->release("plan_mode_start", *token).ok());
  EXPECT_EQ(host_->poll("plan_mode_start", *token)->text, "invalid or destroyed tool handle");
  EXPECT_EQ(host_->poll("plan_mode_start", 0)->text, "null plan handle");
  const std::size_t before_cancel = action_count();
  auto cancelled = host_->start("plan_mode_complete", R"({"plan":"1. x"})");
  ASSERT_TRUE(cancelled.ok());
  // The token came from plan_mode_complete but is cancelled, polled and released through
  // plan_mode_start, which works because both tools share their callbacks.
  ASSERT_TRUE(host_->cancel("plan_mode_start", *cancelled).ok());
  EXPECT_EQ(host_->poll("plan_mode_start", *cancelled)->text, "plan cancelled");
  // Polled twice because cancellation lasts: the second poll does not turn into the "after
  // completion" text.
  EXPECT_EQ(host_->poll("plan_mode_start", *cancelled)->text, "plan cancelled");
  ASSERT_TRUE(host_->release("plan_mode_start", *cancelled).ok());
  EXPECT_EQ(action_count(), before_cancel) << "a call cancelled before its first poll does no work";
}

TEST_F(PlanTest, OutlineOfSingleLines) {
  start();
  const std::string open = "\xE2\x97\x8B";
  const std::string done = "\xE2\x9C\x93";
  struct Case {
    std::string plan;
    std::string outline;
  };
  const std::string none = "(Plan saved; use `/plan show` to view the full plan.)";
  const std::vector<Case> cases = {
      {"1. Parse", "Progress: 0/1 complete\n- " + open + " 1. Parse"},
      {"- [x] 2. Test", "Progress: 1/1 complete\n- " + done + " 2. Test"},
      {"- [X] 2. Test", "Progress: 1/1 complete\n- " + done + " 2. Test"},
      {"- [ ] 4. Later", "Progress: 0/1 complete\n- " + open + " 4. Later"},
      {"- [ ] 4. Later\n[DONE:4]", "Progress: 1/1 complete\n- " + done + " 4. Later"},
      {"7. Seven\r\n[DONE: +7 ]", "Progress: 1/1 complete\n- " + done + " 7. Seven"},
      {"[DONE:]\n[DONE:x]\n[DONE:-]\n[DONE:1]", none},
      {"-[x] 5. Tight", none},
      {"1.5 Subsection", "Progress: 0/1 complete\n- " + open + " 1. 5 Subsection"},
      {"A. Notes\n-1. Minus\n+. Plus\n1.   \n# Heading\n- bullet", none},
      {"3. A\n3. B\n- [x] 3. C", "Progress: 1/1 complete\n- " + done + " 3. A"},
      {"007. Lead", "Progress: 0/1 complete\n- " + open + " 7. Lead"},
      {"+8. Plus", "Progress: 0/1 complete\n- " + open + " 8. Plus"},
      {"18446744073709551615. Max",
       "Progress: 0/1 complete\n- " + open + " 18446744073709551615. Max"},
      {"18446744073709551616. Over\n1. One\n[DONE:18446744073709551616]",
       "Progress: 0/1 complete\n- " + open + " 1. One"},
      {"1. Parse\n- [x] 2. Test\n[DONE:1]",
       "Progress: 2/2 complete\n- " + done + " 1. Parse\n- " + done + " 2. Test"},
      {"no numbered lines here", none},
  };
  // All cases share one loaded plugin, so each completion also has to replace the plan of the case
  // before.
  for (const Case& c : cases) EXPECT_EQ(outline_of(*this, c.plan), c.outline) << c.plan;
}

TEST_F(PlanTest, OutlineShowsTwelveStepsThenTheOverflowLine) {
  start();
  std::string twelve;
  for (int i = 1; i <= 12; ++i) twelve += std::to_string(i) + ". Step\n";
  const std::string outline12 = outline_of(*this, twelve);
  // The header line and twelve steps make thirteen lines, so there are twelve line breaks and none
  // at the end.
  EXPECT_EQ(std::count(outline12.begin(), outline12.end(), '\n'), 12);
  EXPECT_EQ(outline12.find("remaining"), std::string::npos);
  const std::string outline13 = outline_of(*this, twelve + "13. Last");
  // The header counts all thirteen steps, although only twelve are listed and the overflow line
  // stands in for the last.
  EXPECT_TRUE(outline13.starts_with("Progress: 0/13 complete\n"));
  EXPECT_TRUE(outline13.ends_with("12. Step\n... (use `/plan show` to view the remaining steps)"))
      << outline13;
  EXPECT_EQ(outline13.find("13. Last"), std::string::npos);
}

}  // namespace
}  // namespace qel::plan::testing
