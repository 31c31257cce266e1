/*
 * Turns one edit call into a changed file and a report of the change. The handler validates the
 * arguments, resolves the path, reads the file, applies the edits to that snapshot in memory,
 * writes the result back and only then builds the diff. Each step before the diff can fail, and
 * its error ends the call at once, so an edit that does not apply leaves the file unwritten. The
 * path as sent is kept for messages and the patch header, while the resolved one is used to open
 * the file.
 */
#include "edit_tool.hpp"

#include <unistd.h>

#include <climits>
#include <optional>

#include "edit_diff.hpp"
#include "edit_file.hpp"
#include "qel/json/member.hpp"
#include "qel/sdk/invocation_context.hpp"
#include "qel/sdk/tool_result.hpp"

namespace qel::edit {
namespace {

constexpr const char* kNotAnObject =
    "Edit tool input is invalid. Provide an object with a string path and an edits array.";
constexpr const char* kBadPath = "Edit tool input is invalid. path must be a non-empty string.";
constexpr const char* kBadEdits =
    "Edit tool input is invalid. edits must be an array of { oldText, newText } objects.";
constexpr const char* kNoEdits =
    "Edit tool input is invalid. edits must contain at least one replacement.";

// Both members must be strings; an empty string passes here, and further members are ignored.
bool has_string_pair(const json::Value& value) {
  return json::string_member(value, "oldText") != nullptr &&
         json::string_member(value, "newText") != nullptr;
}

// Brings the accepted shapes of edits to one list, or gives nullopt for any other shape. Text is
// parsed once only, so a JSON string that itself holds a string is refused. Array elements are not
// checked here; parse_edit_arguments does that, where it can name the index of the bad one.
std::optional<std::vector<json::Value>> edit_items(const json::Value& edits) {
  if (edits.is_array()) return std::vector<json::Value>(edits.begin(), edits.end());
  if (has_string_pair(edits)) return std::vector<json::Value>{edits};
  if (!edits.is_string()) return std::nullopt;
  auto parsed = json::parse(edits.get_ref<const std::string&>());
  if (!parsed) return std::nullopt;
  if (parsed->is_array()) return std::vector<json::Value>(parsed->begin(), parsed->end());
  if (has_string_pair(*parsed)) return std::vector<json::Value>{std::move(*parsed)};
  return std::nullopt;
}

bool replace_all_of(const json::Value& item) {
  return json::bool_member(item, "replaceAll").value_or(false);
}

}  // namespace

Result<EditArguments> parse_edit_arguments(const json::Value& arguments) {
  if (!arguments.is_object()) return fail(kNotAnObject);
  const std::string* path = json::string_member(arguments, "path");
  if (path == nullptr || path->empty()) return fail(kBadPath);

  const json::Value* edits = json::find_member(arguments, "edits");
  const bool has_edits = edits != nullptr;
  std::vector<json::Value> items;
  if (has_edits) {
    auto listed = edit_items(*edits);
    if (!listed) return fail(kBadEdits);
    items = std::move(*listed);
  }
  // A top-level pair is added after the listed edits, not instead of them: with two entries in
  // edits it becomes edits[2]. An empty edits array together with this pair is therefore still a
  // valid call.
  if (has_string_pair(arguments)) {
    json::Value legacy = json::Value::object();
    legacy["oldText"] = arguments["oldText"];
    legacy["newText"] = arguments["newText"];
    if (auto flag = json::bool_member(arguments, "replaceAll")) legacy["replaceAll"] = *flag;
    items.push_back(std::move(legacy));
  }

  EditArguments parsed;
  parsed.path = *path;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!has_string_pair(items[i])) {
      return fail("Edit tool input is invalid. edits[" + std::to_string(i) +
                  "] must provide string oldText and newText.");
    }
    parsed.edits.push_back({items[i]["oldText"].get<std::string>(),
                            items[i]["newText"].get<std::string>(), replace_all_of(items[i])});
  }
  // Empty here means either that edits was sent as an empty array, or that neither edits nor a
  // top-level pair was sent; the two cases get different messages.
  if (parsed.edits.empty()) return fail(has_edits ? kNoEdits : kBadEdits);
  return parsed;
}

std::string resolve_edit_path(const std::string& path, const json::Value& arguments) {
  if (!path.empty() && path.front() == '/') return path;
  auto join = [&](std::string directory) {
    if (directory.empty() || directory.back() != '/') directory.push_back('/');
    return directory + path;
  };
  if (auto cwd = sdk::invocation_context(arguments).cwd) return join(*cwd);
  char current[PATH_MAX];
  // Without a known process directory the relative path is returned as it came.
  if (::getcwd(current, sizeof current) == nullptr) return path;
  return join(current);
}

std::string edit_result_text(const AppliedEdits& applied, std::string_view path) {
  std::string text = "Successfully replaced " + std::to_string(applied.replaced) + " block(s) in " +
                     std::string(path) + ".";
  for (const auto& note : applied.notes) text += "\n" + note;
  for (const auto& warning : applied.warnings) text += "\n" + warning;
  return text;
}

sdk::ToolOutcome edit_tool_handler(const json::Value& arguments) {
  auto parsed = parse_edit_arguments(arguments);
  if (!parsed) return sdk::ToolOutcome::failure(parsed.error());
  const std::string& path = parsed->path;

  auto opened = read_edit_file(resolve_edit_path(path, arguments), path);
  if (!opened) return sdk::ToolOutcome::failure(opened.error());
  const std::string_view base = opened->snapshot.text();
  auto applied = apply_edits(base, parsed->edits, path);
  if (!applied) return sdk::ToolOutcome::failure(applied.error());
  // The snapshot goes along with the new text, and the write goes to the canonical path found when
  // the file was opened.
  if (auto written = write_edit_file(opened->canonical_path, opened->snapshot, applied->new_text);
      !written) {
    return sdk::ToolOutcome::failure(written.error());
  }

  // The diff compares the snapshot with the new text, both still in memory, so it does not read
  // the file again after the write.
  const DiffScript script(base, applied->new_text, kEditDiffContext);
  DiffDetail detail = render_diff_detail(script);
  json::Value details = json::Value::object();
  details["diff"] = std::move(detail.diff);
  details["patch"] = unified_patch(script, path, path);
  // The key is present in every successful result, as null when the diff names no changed line.
  details["first_changed_line"] =
      detail.first_changed_line ? json::Value(*detail.first_changed_line) : json::Value(nullptr);
  return sdk::ToolOutcome::success(
      sdk::tool_result_json(edit_result_text(*applied, path), details));
}

}  // namespace qel::edit
