#include "permission_rules.hpp"

#include <algorithm>

#include "qel/text/ascii.hpp"

namespace qel::permissions {
namespace {

bool same_tool_name(std::string_view rule_tool, std::string_view tool) {
  return text::ascii_iequals(rule_tool, tool);
}

// "*" as the rule's tool name names every tool; the called tool "*" is not
// a wildcard.
bool rule_names_tool(std::string_view rule_tool, std::string_view tool) {
  return rule_tool == "*" || same_tool_name(rule_tool, tool);
}

void remove_all(std::vector<std::string>& list, const std::string& rule) {
  list.erase(std::remove(list.begin(), list.end(), rule), list.end());
}

}  // namespace

SplitRule split_rule(std::string_view rule) {
  const size_t open = rule.find('(');
  if (open != std::string_view::npos && open != 0 && rule.back() == ')') {
    return SplitRule{rule.substr(0, open), rule.substr(open + 1, rule.size() - open - 2)};
  }
  return SplitRule{"*", rule};
}

// A "*" in the pattern is always a wildcard, also where the value holds a
// "*" at the same place: were it taken as a literal first, the deny rule
// "Bash(rm *)" would miss the command "rm *.log".
bool wildcard_match(std::string_view pattern, std::string_view value) {
  size_t i = 0;
  size_t j = 0;
  size_t star = std::string_view::npos;  // pattern position of the remembered star
  size_t reached = 0;                    // value position that star has consumed up to
  while (j < value.size()) {
    if (i < pattern.size() && pattern[i] == '*') {
      star = i++;
      reached = j;
    } else if (i < pattern.size() && pattern[i] == value[j]) {
      ++i;
      ++j;
    } else if (star != std::string_view::npos) {
      j = ++reached;
      i = star + 1;
    } else {
      return false;
    }
  }
  while (i < pattern.size() && pattern[i] == '*') ++i;
  return i == pattern.size();
}

bool match_rule_pattern(std::string_view rule, std::string_view tool, std::string_view value) {
  const SplitRule split = split_rule(rule);
  return rule_names_tool(split.tool, tool) && wildcard_match(split.pattern, value);
}

Decision check_permission(const PermissionRules& rules, std::string_view tool,
                          std::string_view value) {
  for (const std::string& rule : rules.deny) {
    if (match_rule_pattern(rule, tool, value)) return Decision{false, "deny rule"};
  }
  bool applicable = false;
  for (const std::string& rule : rules.allow) {
    if (!rule_names_tool(split_rule(rule).tool, tool)) continue;
    applicable = true;
    if (match_rule_pattern(rule, tool, value)) return Decision{true, "allowed"};
  }
  if (applicable) return Decision{false, "not in allow rules"};
  return Decision{true, "allowed"};
}

void apply_rule_change(PermissionRules& rules, const std::string& rule, Effect effect,
                       Change change) {
  remove_all(rules.allow, rule);
  remove_all(rules.deny, rule);
  if (change == Change::Revoke) return;
  (effect == Effect::Allow ? rules.allow : rules.deny).push_back(rule);
}

}  // namespace qel::permissions
