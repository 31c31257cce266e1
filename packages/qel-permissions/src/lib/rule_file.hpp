#pragma once
// Reading and rewriting rule files. The project file is the only one ever
// written, always whole, through a temporary file and a rename, so a reader
// sees the old file or the new one and never a part of either.
#include <filesystem>
#include <mutex>

#include "permission_rules.hpp"
#include "qel/result.hpp"

namespace qel::permissions {

// Both the {"permissions": {...}} document and a top-level {"allow",
// "deny"} object are read, and so is the legacy array of {"effect",
// "capability"} entries. A file stat() cannot see gives two empty lists.
Result<PermissionRules> load_permission_rules(const std::filesystem::path& path);

// Writes {"permissions":{"allow":[...],"deny":[...]}} pretty-printed. Only
// the file's own directory is created: its parent must exist already, so a
// mistyped project directory never grows a tree.
Status write_permission_rules(const std::filesystem::path& path, const PermissionRules& rules);

// Held across load, change and write so that two calls in one process never
// lose each other's change or share the temporary file.
std::mutex& rule_file_lock();

}  // namespace qel::permissions
