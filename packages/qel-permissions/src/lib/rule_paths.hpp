#pragma once
// Where the rule files lie: the project's file under its .zeb directory,
// and the user's file, read only while the project has none.
#include <filesystem>
#include <optional>
#include <string>

namespace qel::permissions {

// <project>/.zeb/permissions.json; with no project directory given, the
// process's working directory (or "." when that is unknown).
std::filesystem::path project_rule_path(const std::optional<std::string>& project_dir);

// $QEL_AGENT_DIR/permissions.json, else <USERPROFILE, else HOME, else
// ".">/.zeb/agent/permissions.json. A variable set to "" counts as set.
std::filesystem::path user_rule_path();

// The project file when stat() can see it (a directory of that name
// included), otherwise the user file, which is not looked at.
std::filesystem::path rule_file_to_read(const std::filesystem::path& project_path);

}  // namespace qel::permissions
