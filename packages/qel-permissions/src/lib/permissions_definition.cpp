// The texts the model reads about the tool.
#include <string>
#include <utility>
#include <vector>

#include "permissions_tool.hpp"

namespace qel::permissions {
namespace {

// Builds the name, description and JSON parameter schema under which the tool is registered. The
// schema is assembled from small property objects that this helper makes, joined into one text on
// first use and kept from then on. These texts state limits and defaults that the code running the
// call enforces separately, so a change on either side has to be made on both.
json::Value property(std::string_view description, const json::Value& enumeration = nullptr,
                     const char* default_value = nullptr) {
  json::Value object = json::Value::object();
  object["type"] = "string";
  // Null means that there is no enum and a null pointer that there is no default; the key is then
  // left out rather than written as null.
  if (!enumeration.is_null()) object["enum"] = enumeration;
  if (default_value != nullptr) object["default"] = default_value;
  object["description"] = std::string(description);
  return object;
}

// Writes the outer braces and keys by hand and leaves only the property names and objects to the
// JSON writer, which takes care of their escaping.
std::string build_parameters() {
  // A vector of pairs keeps the properties in the order written here, which is the order they have
  // in the finished text.
  const std::vector<std::pair<const char*, json::Value>> properties = {
      {"action",
       property("Required action: list reads effective rules; check evaluates a target without "
                "running it; grant adds/moves an exact rule into effect's list; revoke removes "
                "that exact rule from BOTH lists regardless of effect. Mutations persist "
                "project-local policy.",
                json::Value::array({"check", "grant", "revoke", "list"}))},
      {"tool", property("For check: native tool name (for example Bash, Read, Write, Edit); "
                        "case-insensitive match. Omitted means *. Ignored by list/grant/revoke.",
                        nullptr, "*")},
      {"value", property("Required for check unless capability is supplied: literal command or "
                         "path to evaluate, not a rule expression. Takes precedence over "
                         "capability; check never executes it.")},
      {"rule", property("Required for grant/revoke unless capability is supplied. Exact rule "
                        "text, trimmed, 1-200 UTF-8 bytes after trimming; for example Bash(git "
                        "push *). Only * is a wildcard; a bare pattern matches any tool. Takes "
                        "precedence over capability; revoke deletes exact text, not matching "
                        "rules.")},
      {"capability", property("Legacy fallback for check's value or grant/revoke's rule; ignored "
                              "when the corresponding primary field is present. Uses that "
                              "field's limits and meaning.")},
      {"effect",
       property("For grant: allow adds an allow rule; deny ADDS a deny rule (not removal). Both "
                "remove the same exact rule from either list first. For revoke: validated but "
                "does not choose a list; both lists are cleared of the rule. Ignored by "
                "check/list.",
                json::Value::array({"allow", "deny"}), "allow")},
      {"cwd", property("Project directory for .zeb/permissions.json; omitted or empty uses the "
                       "plugin process working directory. Reads use the project file if present, "
                       "otherwise QEL_AGENT_DIR/permissions.json or "
                       "~/.zeb/agent/permissions.json. grant/revoke always write the project "
                       "file (creating directories), seeding it from fallback rules if needed; "
                       "never write global policy.")},
  };
  std::string text =
      "{\n"
      "  \"type\": \"object\",\n"
      "  \"description\": \"Inspect policy or explicitly authorized project-local rule changes. "
      "Unknown top-level host metadata (including __qel) is accepted.\",\n"
      "  \"properties\": {\n";
  for (size_t i = 0; i < properties.size(); ++i) {
    text += "    ";
    json::write_string(properties[i].first, text);
    text += ": ";
    text += json::write(properties[i].second);
    // JSON allows no comma after the last member. With seven properties, indexes 0 to 5 get one
    // and index 6 gets only the line break.
    text += i + 1 < properties.size() ? ",\n" : "\n";
  }
  // Only action is required, since what else is needed depends on it; a check needs a value and a
  // grant needs a rule, and the call itself tests for those. Unknown keys are let through.
  text +=
      "  },\n"
      "  \"required\": [\"action\"],\n"
      "  \"additionalProperties\": true\n"
      "}";
  return text;
}

}  // namespace

std::string_view permissions_tool_name() {
  return "permissions";
}

// The remark that allowed=true also follows a deny grant mirrors run_change, which sets that field
// from the kind of change and not from the effect.
std::string_view permissions_tool_description() {
  return "Inspect tool-call permission rules with list/check before an operation. Only with "
         "explicit user authorization, use grant/revoke to persist project policy in "
         "<cwd>/.zeb/permissions.json. grant effect=deny ADDS a deny rule; revoke DELETES the "
         "exact rule from both lists. Never self-authorize or remove a denial to bypass a "
         "rejected operation. Deny rules win; this tool reports policy and does not execute or "
         "enforce the target call. Returns JSON text: list includes full rules/path (no output "
         "cap); check includes allowed/reason and defaults to allow unless applicable allow "
         "rules exist. Mutation results describe the action, not effective permission: "
         "allowed=true means grant, EVEN for effect=deny; use check to evaluate the resulting "
         "policy.";
}

const std::string& permissions_tool_parameters() {
  // The static is built once, on the first call, and its initialisation is thread-safe in C++. The
  // returned reference stays valid until the program's static objects are destroyed.
  static const std::string text = build_parameters();
  return text;
}

}  // namespace qel::permissions
