// One call of the tool. The rules are loaded before any argument is looked
// at, so a broken rule file is reported whatever the call asked for.
#include "permissions_tool.hpp"

#include <mutex>
#include <optional>

#include "permission_rules.hpp"
#include "qel/json/member.hpp"
#include "qel/text/white_space.hpp"
#include "rule_file.hpp"
#include "rule_paths.hpp"

namespace qel::permissions {
namespace {

// Answers a list, check, grant or revoke request with JSON text, or with an error the caller can
// report. The entry function at the end finds the project's rule file, takes the lock, loads the
// rules and hands them to the helper for the action. List and check only read them, while a change
// edits its own copy and writes it to the project path. The lock is held until the answer is
// ready, so loading, editing and writing form one step for all calls that take it.
constexpr size_t kMaxRuleBytes = 200;

// The primary key when present (it must then be a string), else the legacy
// `capability`.
const std::string* primary_or_capability(const json::Value& arguments, const char* primary) {
  // A primary key of the wrong type does not fall back: with "value": 5 and a string capability,
  // the check still fails.
  return json::string_member(
      arguments, json::find_member(arguments, primary) != nullptr ? primary : "capability");
}

json::Value text_list(const std::vector<std::string>& list) {
  json::Value array = json::Value::array();
  for (const std::string& rule : list) array.push_back(rule);
  return array;
}

std::string list_output(const PermissionRules& rules, const std::filesystem::path& read_path) {
  json::Value rule_lists = json::Value::object();
  rule_lists["allow"] = text_list(rules.allow);
  rule_lists["deny"] = text_list(rules.deny);
  json::Value output = json::Value::object();
  output["action"] = "list";
  output["rules"] = std::move(rule_lists);
  output["path"] = read_path.string();
  return json::write(output);
}

Result<std::string> run_check(const json::Value& arguments, const PermissionRules& rules) {
  // An omitted tool becomes "*", which matches only rules that apply to every tool. A rule such as
  // "Bash(rm *)" is passed over in that case.
  const std::string tool = json::string_member_or(arguments, "tool", "*");
  auto value = primary_or_capability(arguments, "value");
  if (!value) return fail("value (or capability) is required");
  const Decision decision = check_permission(rules, tool, *value);
  json::Value output = json::Value::object();
  output["action"] = "check";
  output["tool"] = tool;
  output["value"] = *value;
  output["allowed"] = decision.allowed;
  output["reason"] = std::string(decision.reason);
  output["default"] = "allow-unless-allow-rules-exist";
  return json::write(output);
}

Result<std::string> run_change(const json::Value& arguments, const std::string& action,
                               PermissionRules rules, const std::filesystem::path& project_path) {
  auto raw_rule = primary_or_capability(arguments, "rule");
  if (!raw_rule) return fail("capability is required");
  const std::string rule(text::trim_unicode_whitespace(*raw_rule));
  // The limit counts bytes after trimming, so 67 characters of three bytes each make 201 and are
  // refused.
  if (rule.empty() || rule.size() > kMaxRuleBytes) {
    return fail("capability must contain 1-200 characters");
  }
  const std::string effect = json::string_member_or(arguments, "effect", "allow");
  // Checked for a revoke too, and before anything is edited or written.
  if (effect != "allow" && effect != "deny") return fail("effect must be allow or deny");

  // Anything other than "grant" becomes a revoke, so the caller must admit only these two actions.
  const Change change = action == "grant" ? Change::Grant : Change::Revoke;
  apply_rule_change(rules, rule, effect == "allow" ? Effect::Allow : Effect::Deny, change);
  // A failed write returns its error here, so success is never reported for a change that was not
  // stored.
  if (Status written = write_permission_rules(project_path, rules); !written) {
    return std::move(written).take_error();
  }
  json::Value output = json::Value::object();
  output["action"] = action;
  output["rule"] = rule;
  output["effect"] = effect;
  output["allowed"] = change == Change::Grant;
  return json::write(output);
}

}  // namespace

Result<std::string> run_permissions_tool(const json::Value& arguments) {
  std::optional<std::string> project_dir;
  if (const std::string* cwd = json::string_member(arguments, "cwd"); cwd && !cwd->empty())
    project_dir = *cwd;
  const std::filesystem::path project_path = project_rule_path(project_dir);

  // Which file to read is decided under the lock too: a call that waited
  // for another one's first write must read what that call wrote.
  std::lock_guard guard(rule_file_lock());
  // This may be a different file from project_path. A change then writes the rules loaded from it,
  // plus the edit, to the project path.
  const std::filesystem::path read_path = rule_file_to_read(project_path);
  auto rules = load_permission_rules(read_path);
  if (!rules) return std::move(rules).take_error();

  const std::string action = json::string_member_or(arguments, "action", "list");
  if (action == "list") return list_output(*rules, read_path);
  if (action == "check") return run_check(arguments, *rules);
  if (action == "grant" || action == "revoke") {
    return run_change(arguments, action, std::move(*rules), project_path);
  }
  return fail("action must be one of: check, grant, revoke, list");
}

}  // namespace qel::permissions
