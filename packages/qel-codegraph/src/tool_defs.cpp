/*
 * Builds the model-facing definitions of the tools as plain data. Small builder functions each
 * make the "properties" object of a tool, or of a pair of tools with the same arguments, out of
 * single entries made by one helper. The function at the end sets these beside each tool's name,
 * own text, required arguments and start callback, then turns each row into a spec: the own text
 * gains a shared suffix, and the properties are wrapped and written out as schema text. No state
 * is kept between calls, so each call builds the whole set anew.
 */
#include "tool_defs.hpp"

#include <utility>

#include "qel/json/writer.hpp"
#include "start.hpp"

namespace qel::codegraph {
namespace {

// Begins with a space because it is appended directly to a tool's own text, which ends in a full
// stop. The 25,000 here is typed by hand and has to follow kResultCharLimit in result_text.hpp if
// that changes.
constexpr std::string_view kCommonSuffix =
    " Requires codegraph CLI. Every call (including status) auto-initializes if needed and "
    "syncs, writing the project index. Text truncates at 25,000 characters plus a marker. If "
    "unavailable or incomplete, use read/grep/find to verify.";

constexpr std::string_view kProjectPathText =
    "Optional absolute project path; omitted or blank defaults to the current working "
    "directory.";

// Shared by the callers, callees and impact tools. The node tool words its "file" argument itself,
// because there the argument can also select file mode.
constexpr std::string_view kDisambiguateText =
    "Optional definition path or suffix to disambiguate same-named symbols; omitted lets "
    "upstream resolve matches.";

// One property object: "type", "description", then "enum" and "default" as given.
json::Value property(std::string_view type, std::string_view description,
                     json::Value enum_values = nullptr, json::Value default_value = nullptr) {
  // Null stands for "not given" in both optional parameters, so a property whose default is JSON
  // null can't be expressed. A default of false is not null and is therefore written.
  json::Value out = json::Value::object();
  out["type"] = type;
  out["description"] = description;
  if (!enum_values.is_null()) out["enum"] = std::move(enum_values);
  if (!default_value.is_null()) out["default"] = std::move(default_value);
  return out;
}

json::Value search_properties() {
  json::Value p = json::Value::object();
  p["query"] = property(
      "string",
      "Required symbol name or partial name to search (for example signIn or AuthService).");
  p["kind"] = property("string", "Optional symbol-kind filter; omitted searches all indexed kinds.",
                       json::Value::array({"function", "method", "class", "interface", "type",
                                           "variable", "route", "component"}));
  // The nullptr fills the enum position so that 10 lands in the default: the entry gets "default":
  // 10 and no "enum". The default only informs the model; nothing here puts it into a call's
  // arguments.
  p["limit"] = property("integer",
                        "Optional maximum results requested; default hint 10. Upstream applies "
                        "its own limits; the plugin does not clamp or inject defaults.",
                        nullptr, 10);
  return p;
}

// Callers and callees take the same arguments and differ only in wording, which the caller
// supplies. The default of 20 is fixed here, while both limit texts passed in also say 20, so a
// change has to touch all three places.
json::Value relation_properties(std::string_view symbol_text, std::string_view limit_text) {
  json::Value p = json::Value::object();
  p["symbol"] = property("string", symbol_text);
  p["file"] = property("string", kDisambiguateText);
  p["limit"] = property("integer", limit_text, nullptr, 20);
  return p;
}

json::Value impact_properties() {
  json::Value p = json::Value::object();
  p["symbol"] = property("string", "Required definition name whose dependents should be analyzed.");
  p["file"] = property("string", kDisambiguateText);
  // The 2 appears both in the description and as the default value; keep them equal, or the model
  // reads two different hints.
  p["depth"] = property("integer",
                        "Optional requested dependency traversal levels; default hint 2. Upstream "
                        "applies its own caps; deeper is not proof of completeness.",
                        nullptr, 2);
  return p;
}

json::Value explore_properties() {
  json::Value p = json::Value::object();
  p["query"] = property("string",
                        "Required question, symbol/file names or short code terms identifying the "
                        "area or flow; specific terms help relevance.");
  p["maxFiles"] = property("integer",
                           "Optional requested source-file budget; registered default hint 8. "
                           "Omission is forwarded unchanged, so the installed upstream version "
                           "chooses its actual default and caps.",
                           nullptr, 8);
  return p;
}

// One flat object covers both modes, so the schema itself can't say which arguments belong
// together. Each description names its mode instead, and that wording is the only guidance the
// model gets on combining them.
json::Value node_properties() {
  json::Value p = json::Value::object();
  p["symbol"] = property("string",
                         "Symbol mode: definition name. Required in use unless file is supplied "
                         "for file mode; omit for whole-file source.");
  p["includeCode"] = property("boolean",
                              "Symbol mode: request source (default hint false); containers may "
                              "return an outline. Ignored in file mode.",
                              nullptr, false);
  p["file"] = property("string",
                       "File mode: path or basename to read when symbol is omitted. Symbol mode: "
                       "optional definition path/suffix to disambiguate.");
  p["offset"] = property("integer",
                         "File mode only: optional 1-based starting line; omission starts at the "
                         "beginning. Upstream controls normalization.");
  // No default is set, though the text mentions 2000 lines: that number belongs to the installed
  // program and may differ between its versions.
  p["limit"] = property("integer",
                        "File mode only: optional requested maximum lines; installed upstream "
                        "defaults apply (locally inspected version defaults to 2000 lines with a "
                        "separate character budget), then plugin text truncation applies.");
  p["symbolsOnly"] = property("boolean",
                              "File mode only: return symbol map/dependents instead of source; "
                              "default hint false.",
                              nullptr, false);
  p["line"] = property("integer",
                       "Symbol mode only: optional 1-based definition line to disambiguate with "
                       "file; not a file read offset.");
  return p;
}

json::Value files_properties() {
  json::Value p = json::Value::object();
  p["path"] = property("string",
                       "Optional directory filter within the project, for example "
                       "src/components; omitted includes all indexed paths.");
  p["pattern"] = property(
      "string",
      "Optional glob filter such as **/*.test.ts; interpreted by upstream, not the shell.");
  // Here both optional parameters are used. The default "tree" has to remain one of the enum
  // values, or the schema would suggest a value it rejects.
  p["format"] = property("string",
                         "Optional output layout: tree (hierarchical default hint), flat (list), "
                         "grouped (by language).",
                         json::Value::array({"tree", "flat", "grouped"}), "tree");
  p["includeMetadata"] = property(
      "boolean", "Optional language/symbol-count metadata; default hint true.", nullptr, true);
  p["maxDepth"] = property("integer",
                           "Optional maximum directory depth; omission leaves depth unlimited "
                           "upstream, but response text remains bounded.");
  return p;
}

}  // namespace

std::string codegraph_schema(json::Value properties, const std::vector<std::string>& required) {
  // Added here rather than in the builders, so every tool accepts it, and a tool with no arguments
  // of its own, such as codegraph_status, still gets a schema with this one property.
  properties["projectPath"] = property("string", kProjectPathText);
  json::Value schema = json::Value::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // Arguments that are not listed still satisfy the schema.
  schema["additionalProperties"] = true;
  if (!required.empty()) schema["required"] = required;
  return json::write(schema);
}

std::vector<CodegraphToolSpec> codegraph_tool_defs() {
  // One row of the table below. The views point at string literals, which outlive the table, so a
  // name can be handed on as a view after the rows are destroyed.
  struct Entry {
    std::string_view name;
    std::string_view own_text;
    json::Value properties;
    std::vector<std::string> required;
    abi::QelToolStartFn start;
  };
  // Name and callback must stay paired within a row: the callback receives no user value telling
  // it which tool was meant, so a swapped one would run another tool under this name. An empty
  // required list, as for codegraph_node, leaves "required" out of the schema; its rule of symbol
  // or file is stated only in the text.
  Entry entries[] = {
      {"codegraph_search",
       "Search indexed symbols by name; returns compact locations, not source. Use node for one "
       "definition or explore for an area.",
       search_properties(),
       {"query"},
       start_codegraph_search},
      {"codegraph_callers",
       "Find indexed functions/methods that call a symbol. Use file to disambiguate names; "
       "dynamic dispatch or unresolved calls may be missing.",
       relation_properties("Required definition name to find callers for.",
                           "Optional requested caller count; default hint 20. Upstream applies "
                           "its own caps."),
       {"symbol"},
       start_codegraph_callers},
      {"codegraph_callees",
       "Find indexed functions/methods called by a symbol. Use file to disambiguate names; this "
       "is a static relationship view, not a runtime trace.",
       relation_properties("Required definition name to find outgoing calls for.",
                           "Optional requested callee count; default hint 20. Upstream applies "
                           "its own caps."),
       {"symbol"},
       start_codegraph_callees},
      {"codegraph_impact",
       "Estimate the dependency impact radius of changing a symbol before refactoring. Depth "
       "bounds traversal; results do not prove all affected code is covered.",
       impact_properties(),
       {"symbol"},
       start_codegraph_impact},
      {"codegraph_explore",
       "Explore a question, symbol, file or flow; returns relevant source grouped by file and "
       "relationships. Prefer specific code terms, and narrow the query if source is trimmed.",
       explore_properties(),
       {"query"},
       start_codegraph_explore},
      {"codegraph_node",
       "Two modes: supply symbol for definition details/relationships (includeCode for source), "
       "or file without symbol for line-numbered file source (symbolsOnly for outline). Supply "
       "at least symbol or file. File/line disambiguate symbol definitions; file mode supports "
       "offset/limit. Availability depends on the installed upstream version.",
       node_properties(),
       {},
       start_codegraph_node},
      {"codegraph_status",
       "Report index health, file/node/edge counts and any pending sync information AFTER "
       "automatic init and sync. This is not a read-only pre-sync inspection and may fail "
       "during preparation.",
       json::Value::object(),
       {},
       start_codegraph_status},
      {"codegraph_files",
       "Show the indexed file tree, optionally filtered by directory/glob with format, metadata "
       "and depth controls. Not a complete filesystem listing: unindexed or unsupported files "
       "can be absent.",
       files_properties(),
       {},
       start_codegraph_files},
  };
  std::vector<CodegraphToolSpec> specs;
  specs.reserve(std::size(entries));
  // The reference is non-const because the properties are moved out of each row, leaving the table
  // spent after the loop.
  for (Entry& entry : entries) {
    std::string description(entry.own_text);
    description += kCommonSuffix;
    // The values follow the member order of CodegraphToolSpec: description, schema, name, start.
    specs.push_back({std::move(description),
                     codegraph_schema(std::move(entry.properties), entry.required), entry.name,
                     entry.start});
  }
  return specs;
}

}  // namespace qel::codegraph
