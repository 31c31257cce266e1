#pragma once
// Allow and deny rules: the grammar of a rule, matching one rule against a
// tool call, the check decision and the edits grant and revoke make.
#include <string>
#include <string_view>
#include <vector>

namespace qel::permissions {

// Both lists in file order, followed by appended grants; a text may repeat.
struct PermissionRules {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// A rule is "Tool(pattern)" or a bare pattern, which applies to every tool.
struct SplitRule {
  std::string_view tool;  // "*" for a bare pattern
  std::string_view pattern;
};
SplitRule split_rule(std::string_view rule);

// True when the pattern matches the whole value; "*" stands for any run of
// bytes and nothing else is special.
bool wildcard_match(std::string_view pattern, std::string_view value);

// True when the rule names this tool (or every tool) and its pattern
// matches the value.
bool match_rule_pattern(std::string_view rule, std::string_view tool, std::string_view value);

struct Decision {
  bool allowed = false;
  std::string_view reason;  // "deny rule", "allowed" or "not in allow rules"
};
// Deny rules win; with no allow rule for this tool everything is allowed.
Decision check_permission(const PermissionRules& rules, std::string_view tool,
                          std::string_view value);

enum class Effect { Allow, Deny };
enum class Change { Grant, Revoke };
// Removes every copy of the rule from both lists; a grant then appends it
// to the list of its effect.
void apply_rule_change(PermissionRules& rules, const std::string& rule, Effect effect,
                       Change change);

}  // namespace qel::permissions
