// Rule matching and the check decision, seen through the tool's check.
#include "permissions_fixture.hpp"

namespace qel::permissions::testing {
namespace {

// Both helpers replace the project's rule file before they check, so a case in a loop never sees
// the rules of the case before it.
class Matching : public PermissionsTest {
 protected:
  // A deny rule blocks exactly the calls it matches, so a check against a
  // lone deny rule shows whether the rule matches.
  bool rule_matches(const std::string& rule, const std::string& tool, const std::string& value) {
    write_file(project_file(), rules_document(json::Value::array(), {rule}));
    CallResult check = call({{"action", "check"}, {"tool", tool}, {"value", value}});
    // Status 1 says that the check ran, whatever its verdict: a blocked call is a normal answer
    // with "allowed" false, not a failed call.
    EXPECT_EQ(check.status, 1u) << check.text;
    return check.output["allowed"] == false;
  }

  // For cases where allow and deny rules act together. The whole output is returned so that the
  // reason can be compared as well as the verdict.
  json::Value check(const json::Value& allow, const json::Value& deny, const std::string& tool,
                    const std::string& value) {
    write_file(project_file(), rules_document(allow, deny));
    return call({{"action", "check"}, {"tool", tool}, {"value", value}}).output;
  }
};

// A rule of the form Name(pattern) needs both parts to fit, while any other rule is one pattern
// for the value under every tool. That is why the rule "Bash" matches the value "Bash" for Edit
// but not the value "ls" for Bash.
TEST_F(Matching, RulesMatchByToolNameAndWholeValue) {
  struct Case {
    const char* rule;
    const char* tool;
    const char* value;
    bool matches;
  };
  // "a(b)c)" splits into the name "a" and the pattern "b)c", so Edit is refused even when its
  // value equals the whole rule text. The last case differs in letter case alone, but in a
  // non-ASCII letter, which is not folded.
  const Case cases[] = {
      // A lone "*" is a wildcard wherever it stands, a "*" in the value included.
      {"*", "Bash", "*x", true},
      {"*", "Bash", "*", true},
      {"*", "Bash", "", true},
      {"a*b", "Bash", "a*xb", true},
      {"a*b", "Bash", "a*b", true},
      {"a*b", "Bash", "axb", true},
      {"a*b", "Bash", "axbc", false},
      {"**", "Bash", "", true},
      {"a*b*c", "Bash", "abxbxc", true},
      {"a*b*c", "Bash", "abxbx", false},
      {"git status", "Bash", "git status ", false},
      {"Git", "Bash", "git", false},
      // Tool names: ASCII case folded, exact length, "*" names every tool.
      {"Bash(*)", "bash", "anything", true},
      {"BASH(*)", "bAsH", "", true},
      {"Bash(*)", "Bash ", "x", false},
      {"Bash(*)", "Bas", "x", false},
      {"Bash(*)", "*", "x", false},
      {"*(ls)", "Anything", "ls", true},
      {"Bash", "Edit", "Bash", true},
      {"Bash", "Bash", "ls", false},
      // Only the first "(" splits, and only with a name before it and ")" last.
      {"(x)", "Bash", "(x)", true},
      {"Bash(git", "Bash", "Bash(git", true},
      {"Bash()", "Bash", "", true},
      {"Bash()", "Bash", "x", false},
      {"a(b)c)", "a", "b)c", true},
      {"a(b)c)", "Edit", "a(b)c)", false},
      {"Read(src/*)", "Read", "src/a/b.txt", true},
      {"\xC3\x89(x)", "\xC3\xA9", "x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rule_matches(c.rule, c.tool, c.value), c.matches)
        << "rule '" << c.rule << "' tool '" << c.tool << "' value '" << c.value << "'";
  }
}

// The pattern's "*" must stay a wildcard when the value has a "*" at the same place. For "rm
// *.log" it has to take "*.log"; matched as a plain character it would leave ".log" over and the
// deny rule would miss.
TEST_F(Matching, DenyRulesCatchCommandsThatContainStars) {
  struct Case {
    const char* rule;
    const char* value;
  };
  const Case cases[] = {{"Bash(rm *)", "rm *.log"},
                        {"Bash(rm *)", "rm *"},
                        {"Bash(*sudo*)", "*;sudo x"},
                        {"Bash(*sudo*)", "**sudo"},
                        {"Bash(git push *)", "git push * --force"}};
  for (const Case& c : cases) {
    // The allow rule "*" admits everything, so a refusal here can come from the deny rule alone.
    json::Value result = check({"*"}, {c.rule}, "Bash", c.value);
    EXPECT_EQ(result["allowed"], false) << c.rule << " / " << c.value;
    EXPECT_EQ(result["reason"], "deny rule") << c.rule << " / " << c.value;
  }
}

// A matching deny rule decides first. Otherwise the allow rules that apply to the tool must
// contain a match, and a tool to which none applies is allowed: Read(*) leaves Bash free, while
// the bare rule "ls" applies to Edit too and refuses "cat".
TEST_F(Matching, TheDecisionFollowsDenyThenApplicableAllowRules) {
  struct Case {
    json::Value allow, deny;
    const char* tool;
    const char* value;
    bool allowed;
    const char* reason;
  };
  const Case cases[] = {
      {{"Read(*)"}, json::Value::array(), "Bash", "ls", true, "allowed"},
      {{"Read(*)"}, json::Value::array(), "read", "anything", true, "allowed"},
      {{"Read(*)"}, json::Value::array(), "*", "x", true, "allowed"},
      {{"Bash(git status)"}, json::Value::array(), "bash", "git push", false, "not in allow rules"},
      {{"Bash(git status)"}, json::Value::array(), "bash", "git status", true, "allowed"},
      {{"*"}, {"Bash(rm *)"}, "Bash", "rm -rf x", false, "deny rule"},
      {{"*"}, {"Bash(rm *)"}, "Edit", "rm x", true, "allowed"},
      {{"ls"}, json::Value::array(), "Edit", "cat", false, "not in allow rules"},
      {{"Bash(ls)"}, {"Bash(ls)"}, "Bash", "ls", false, "deny rule"},
  };
  for (const Case& c : cases) {
    json::Value result = check(c.allow, c.deny, c.tool, c.value);
    EXPECT_EQ(result["allowed"], c.allowed) << c.allow.dump() << " " << c.tool << " " << c.value;
    EXPECT_EQ(result["reason"], c.reason) << c.allow.dump() << " " << c.tool << " " << c.value;
  }
}

TEST_F(Matching, ACheckWithoutToolIsForTheStarToolOnly) {
  // Bash(*) does not apply to the tool "*", but the bare "ls *" does. It is the rule that makes
  // "pwd" fail; with Bash(*) alone the answer would be "allowed".
  write_file(project_file(), rules_document({"Bash(*)", "ls *"}, json::Value::array()));
  CallResult result = call({{"action", "check"}, {"value", "pwd"}});
  // Comparing the written text also pins the order of the members.
  EXPECT_EQ(json::write(result.output),
            R"({"action":"check","tool":"*","value":"pwd","allowed":false,)"
            R"("reason":"not in allow rules","default":"allow-unless-allow-rules-exist"})");
}

}  // namespace
}  // namespace qel::permissions::testing
