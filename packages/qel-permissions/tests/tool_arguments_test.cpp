// How the tool reads its arguments, in which order it reports faults and
// what each action answers.
#include "permissions_fixture.hpp"

namespace qel::permissions::testing {
namespace {

class ToolArguments : public PermissionsTest {};

// Builds the multi-byte rules used below: the three-byte euro sign 67 times makes 201 bytes, 66
// times makes 198.
std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST_F(ToolArguments, AnythingButAKnownActionStringIsAListing) {
  write_file(user_file(), rules_document({"Bash(ls)"}, {"x"}));
  // The working directory belongs to the whole process, so the earlier one is kept and put back
  // after the loop.
  const fs::path before = fs::current_path();
  fs::current_path(project());
  const std::string expected =
      R"j({"action":"list","rules":{"allow":["Bash(ls)"],"deny":["x"]},"path":")j" +
      user_file().string() + "\"}";
  // No action, text that does not parse, an action that is a number and an array in place of an
  // object: each has to finish with status 1 and the same listing as an explicit one.
  for (const std::string& raw : {std::string("{}"), std::string("not json"),
                                 std::string(R"({"action":7})"), std::string("[1,2]")}) {
    auto token = host_->start("permissions", raw);
    ASSERT_TRUE(token.ok());
    auto answer = host_->poll("permissions", *token);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->status, 1u) << raw;
    EXPECT_EQ(harness::testing::tool_reply(*answer).content, expected) << raw;
    ASSERT_TRUE(host_->release("permissions", *token).ok());
  }
  fs::current_path(before);
}

TEST_F(ToolArguments, FaultsAreReportedInTheOrderTheyAreChecked) {
  struct Case {
    json::Value arguments;
    const char* error;
  };
  const std::string two_hundred(200, 'r');
  // The cases fix the order of the checks: the action first, then whether a rule is present, then
  // its length, then the effect. Action and effect names are matched by case, so LIST and DENY are
  // refused. A value of null or a rule of 5 is not replaced by the capability beside it, and
  // revoke does not accept value as its rule.
  const Case cases[] = {
      {{{"action", "LIST"}}, "action must be one of: check, grant, revoke, list"},
      {{{"action", "Check"}, {"value", "x"}}, "action must be one of: check, grant, revoke, list"},
      {{{"action", "check"}}, "value (or capability) is required"},
      {{{"action", "check"}, {"value", nullptr}, {"capability", "x"}},
       "value (or capability) is required"},
      {{{"action", "check"}, {"capability", 3}}, "value (or capability) is required"},
      {{{"action", "grant"}}, "capability is required"},
      {{{"action", "grant"}, {"rule", 5}, {"capability", "x"}}, "capability is required"},
      {{{"action", "revoke"}, {"value", "x"}}, "capability is required"},
      {{{"action", "grant"}, {"rule", "   \t\u3000"}}, "capability must contain 1-200 characters"},
      {{{"action", "grant"}, {"rule", two_hundred + "r"}},
       "capability must contain 1-200 characters"},
      {{{"action", "grant"}, {"rule", repeat("\xE2\x82\xAC", 67)}},
       "capability must contain 1-200 characters"},
      {{{"action", "grant"}, {"rule", "ok"}, {"effect", "DENY"}}, "effect must be allow or deny"},
      {{{"action", "revoke"}, {"rule", "ok"}, {"effect", "none"}}, "effect must be allow or deny"},
      {{{"action", "grant"}, {"rule", "  "}, {"effect", "DENY"}},
       "capability must contain 1-200 characters"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.arguments), c.error) << c.arguments.dump();
  // None of the refused calls may leave a settings directory behind in the project.
  EXPECT_FALSE(fs::exists(project() / ".zeb"));
}

TEST_F(ToolArguments, RuleLengthCountsBytesAfterTrimming) {
  const std::string two_hundred(200, 'r');
  // The argument is 203 bytes long, but two spaces and a newline are trimmed, which leaves exactly
  // the 200 that are allowed.
  CallResult accepted = call({{"action", "grant"}, {"rule", "  " + two_hundred + "\n"}});
  ASSERT_EQ(accepted.status, 1u) << accepted.text;
  EXPECT_EQ(accepted.output["rule"], two_hundred);
  // 66 signs of three bytes are 198 bytes and pass; the 67 refused above are 201 bytes, although
  // far fewer than 200 characters.
  EXPECT_EQ(call({{"action", "grant"}, {"capability", repeat("\xE2\x82\xAC", 66)}}).status, 1u);
}

TEST_F(ToolArguments, ChangesReportTheActionNotTheResultingPermission) {
  // allowed is true for a grant even when the effect is deny, so it must not be read as permission
  // to run the command.
  CallResult deny = call({{"action", "grant"}, {"rule", " Bash(rm *) "}, {"effect", "deny"}});
  EXPECT_EQ(json::write(deny.output),
            R"j({"action":"grant","rule":"Bash(rm *)","effect":"deny","allowed":true})j");
  // The lower-case tool name still meets the rule written for Bash, and the check gives the real
  // verdict.
  CallResult checked = call({{"action", "check"}, {"tool", "bash"}, {"value", "rm -rf /"}});
  EXPECT_EQ(checked.output["allowed"], false);
  EXPECT_EQ(checked.output["reason"], "deny rule");

  // An effect that is not a string falls back to allow, whereas an unknown string is refused.
  CallResult numeric_effect = call({{"action", "grant"}, {"capability", "Read(*)"}, {"effect", 1}});
  EXPECT_EQ(json::write(numeric_effect.output),
            R"j({"action":"grant","rule":"Read(*)","effect":"allow","allowed":true})j");

  CallResult revoke = call({{"action", "revoke"}, {"rule", "Bash(rm *)"}, {"effect", "deny"}});
  EXPECT_EQ(json::write(revoke.output),
            R"j({"action":"revoke","rule":"Bash(rm *)","effect":"deny","allowed":false})j");
  // Revoking with the deny effect empties that list and leaves the allow rule in place.
  json::Value rules = listed_rules();
  EXPECT_EQ(rules["allow"], json::Value::array({"Read(*)"}));
  EXPECT_EQ(rules["deny"], json::Value::array());
}

TEST_F(ToolArguments, CheckUsesValueBeforeCapabilityAndTakesThemLiterally) {
  write_file(project_file(), rules_document({"Bash(git status)"}, json::Value::array()));
  // The two arguments would give opposite verdicts: only git status has a rule, so the refusal
  // proves that value was the one used.
  CallResult by_value = call(
      {{"action", "check"}, {"tool", "Bash"}, {"value", "git push"}, {"capability", "git status"}});
  EXPECT_EQ(json::write(by_value.output),
            R"({"action":"check","tool":"Bash","value":"git push","allowed":false,)"
            R"("reason":"not in allow rules","default":"allow-unless-allow-rules-exist"})");
  CallResult by_capability =
      call({{"action", "check"}, {"tool", "Bash"}, {"capability", "git status"}});
  EXPECT_EQ(by_capability.output["allowed"], true);
  // Unlike the rule of a grant, a checked value keeps its leading space and therefore misses the
  // exact rule.
  CallResult untrimmed = call({{"action", "check"}, {"tool", "Bash"}, {"value", " git status"}});
  EXPECT_EQ(untrimmed.output["value"], " git status");
  EXPECT_EQ(untrimmed.output["allowed"], false);
}

TEST_F(ToolArguments, HostMetadataAndUnknownKeysAreIgnored) {
  CallResult result = call({{"action", "grant"}, {"rule", "a"}, {"extra", {1, 2}}});
  EXPECT_EQ(result.status, 1u) << result.text;
  EXPECT_EQ(listed_rules()["allow"], json::Value::array({"a"}));
}

}  // namespace
}  // namespace qel::permissions::testing
