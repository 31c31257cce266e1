#pragma once
// One whole edit call: argument validation, path resolution, and the order in
// which the file, application and diff steps run.
#include <string>
#include <string_view>
#include <vector>

#include "edit_apply.hpp"
#include "qel/json/json.hpp"
#include "qel/result.hpp"
#include "qel/sdk/poll_answer.hpp"

namespace qel::edit {

struct EditArguments {
  std::string path;  // exactly as sent
  std::vector<EditInput> edits;
};

// Accepts the canonical array, an array or one edit object as a JSON string,
// one edit object, and the legacy top-level oldText/newText pair.
Result<EditArguments> parse_edit_arguments(const json::Value& arguments);

// Absolute paths stay; others join __qel.cwd, else the process directory.
std::string resolve_edit_path(const std::string& path, const json::Value& arguments);

std::string edit_result_text(const AppliedEdits& applied, std::string_view path);

sdk::ToolOutcome edit_tool_handler(const json::Value& arguments);

}  // namespace qel::edit
