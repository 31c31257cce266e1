// What the plug-in registers: the entry's results for bad tables, the eight
// tools in order, and their descriptions and schemas as the model reads them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/harness/host.hpp"
#include "qel/harness/plugin_fixture.hpp"
#include "qel/json/json.hpp"

namespace qel::codegraph::testing {
namespace {

using harness::Host;
using harness::HostOptions;
using json::Value;

// Compared byte for byte with the end of each description, so any change of wording, spacing or
// punctuation in the plug-in must be made here too. The leading space separates it from the tool's
// own text.
const std::string kSuffix =
    " Requires codegraph CLI. Every call (including status) auto-initializes if needed and "
    "syncs, writing the project index. Text truncates at 25,000 characters plus a marker. If "
    "unavailable or incomplete, use read/grep/find to verify.";

// Order matters: the schema test uses a position in this list as the index into the registrations
// and its own table, so 0 is codegraph_search and 7 is codegraph_files.
const std::vector<std::string> kToolOrder = {
    "codegraph_search",  "codegraph_callers", "codegraph_callees", "codegraph_impact",
    "codegraph_explore", "codegraph_node",    "codegraph_status",  "codegraph_files"};

// Keeps the host's registration order and drops entries of other kinds, so the result can be
// compared directly with kToolOrder.
std::vector<std::string> tool_names(const Host& host) {
  std::vector<std::string> names;
  for (const harness::Registration& r : host.registrations()) {
    if (r.kind == "tool") names.push_back(r.name);
  }
  return names;
}

TEST(CodegraphRegistration, EntryResultsForTheHostTable) {
  struct Case {
    const char* what;
    HostOptions options;
    bool null_table;
    uint32_t expected;
    size_t tools;  // register_tool calls the host saw
  };
  // Starts from default options and applies one change, so a case states only how its host differs
  // from an ordinary one.
  auto with = [](auto change) {
    HostOptions options;
    change(options);
    return options;
  };
  const Case cases[] = {
      {"null table", {}, true, 2, 0},
      {"version 3", with([](auto& o) { o.abi_version = 3; }), false, 1, 0},
      {"version 3, small", with([](auto& o) {
         // Two faults at once: the expected 1 rather than 3 shows that the version decides the
         // result before the table size does.
         o.abi_version = 3;
         o.table_size = 100;
       }),
       false, 1, 0},
      {"143 bytes", with([](auto& o) { o.table_size = 143; }), false, 3, 0},
      {"144 bytes", with([](auto& o) { o.table_size = 144; }), false, 0, 8},
      {"no register_tool", with([](auto& o) { o.null_slots = {"register_tool"}; }), false, 1, 0},
      {"third tool refused", with([](auto& o) {
         // The key picks the third register_tool call and makes the host answer 7. That status
         // becomes the entry's own result, and the count is 3 because the refused call is recorded
         // too while the remaining five are not made.
         o.registration_status = {{"register_tool#3", 7}};
       }),
       false, 7, 3},
  };
  for (const Case& c : cases) {
    Host host(c.options);
    auto loaded = host.load(QEL_CODEGRAPH_PATH, c.null_table);
    // A load counts as ok even when the entry returns a nonzero code; that code is the value
    // compared next.
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(*loaded, c.expected) << c.what;
    EXPECT_EQ(host.registrations().size(), c.tools) << c.what;
    EXPECT_TRUE(host.actions().empty()) << c.what;
    EXPECT_TRUE(host.breaches().empty()) << c.what;
  }
  // The table above checks only the count, so this repeats the refusal to see which call got which
  // status: 0, 0, then 7.
  Host refused(with([](auto& o) { o.registration_status = {{"register_tool#3", 7}}; }));
  ASSERT_TRUE(refused.load(QEL_CODEGRAPH_PATH).ok());
  const auto registered = refused.registrations();
  ASSERT_EQ(registered.size(), 3u);
  EXPECT_EQ(registered[0].status, 0u);
  EXPECT_EQ(registered[1].status, 0u);
  EXPECT_EQ(registered[2].name, "codegraph_callees");
  EXPECT_EQ(registered[2].status, 7u);
}

TEST(CodegraphRegistration, EightToolsInOrderWithTheCommonSuffix) {
  Host host;
  ASSERT_EQ(*host.load(QEL_CODEGRAPH_PATH), 0u);
  EXPECT_EQ(tool_names(host), kToolOrder);
  for (const harness::Registration& r : host.registrations()) {
    // Must stop the test on failure: with a shorter description the unsigned subtraction below
    // would wrap and substr would throw. Being strictly longer also means the tool has text of its
    // own before the suffix.
    ASSERT_GT(r.description.size(), kSuffix.size()) << r.name;
    EXPECT_EQ(r.description.substr(r.description.size() - kSuffix.size()), kSuffix) << r.name;
  }
  EXPECT_TRUE(host.breaches().empty());
}

TEST(CodegraphRegistration, SchemasAreCompactWithProjectPathLast) {
  Host host;
  ASSERT_EQ(*host.load(QEL_CODEGRAPH_PATH), 0u);
  // One row per tool, in the order of kToolOrder.
  struct Expect {
    std::vector<std::string> properties;  // names in order, projectPath left out
    std::string required;                 // the compact "required" array, or "" for none
  };
  const Expect expected[] = {
      {{"query", "kind", "limit"}, R"(["query"])"},
      {{"symbol", "file", "limit"}, R"(["symbol"])"},
      {{"symbol", "file", "limit"}, R"(["symbol"])"},
      {{"symbol", "file", "depth"}, R"(["symbol"])"},
      {{"query", "maxFiles"}, R"(["query"])"},
      {{"symbol", "includeCode", "file", "offset", "limit", "symbolsOnly", "line"}, ""},
      {{}, ""},
      {{"path", "pattern", "format", "includeMetadata", "maxDepth"}, ""},
  };
  const auto registered = host.registrations();
  for (size_t i = 0; i < kToolOrder.size(); ++i) {
    const std::string& text = registered[i].parameters;
    const std::string& name = registered[i].name;
    auto schema = json::parse(text);
    ASSERT_TRUE(schema) << name;
    // Parsing drops whitespace between tokens, so writing the value back gives the same text only
    // if the schema had none.
    EXPECT_EQ(json::write(*schema), text) << name << ": not compact";
    std::vector<std::string> keys;
    for (const auto& [key, value] : schema->items()) keys.push_back(key);
    // Key order is checked as well as presence: "required" comes last, and is left out altogether
    // when a tool has no mandatory argument.
    std::vector<std::string> top = {"type", "properties", "additionalProperties"};
    if (!expected[i].required.empty()) top.push_back("required");
    EXPECT_EQ(keys, top) << name;
    EXPECT_EQ((*schema)["additionalProperties"], true) << name;
    if (!expected[i].required.empty()) {
      EXPECT_EQ(json::write((*schema)["required"]), expected[i].required) << name;
    }
    std::vector<std::string> properties;
    for (const auto& [key, value] : (*schema)["properties"].items()) properties.push_back(key);
    std::vector<std::string> want = expected[i].properties;
    // Appended here rather than repeated in each row, which also pins it as the last property;
    // codegraph_status has no other.
    want.push_back("projectPath");
    EXPECT_EQ(properties, want) << name;
    EXPECT_EQ((*schema)["properties"]["projectPath"]["type"], "string") << name;
    // Comparing with an empty list, rather than testing for emptiness, prints the faults found
    // when this fails.
    EXPECT_EQ(harness::testing::schema_faults(text), std::vector<std::string>{}) << name;
  }
  // The texts themselves are pinned by tests/golden/list.txt.
  auto property = [&](size_t tool, const char* name) {
    // Returns a copy, since the parsed schema is a temporary that ends with this statement.
    return json::parse(registered[tool].parameters).value()["properties"][name];
  };
  EXPECT_EQ(property(0, "kind")["enum"], Value::array({"function", "method", "class", "interface",
                                                       "type", "variable", "route", "component"}));
  EXPECT_EQ(property(7, "format")["enum"], Value::array({"tree", "flat", "grouped"}));
  EXPECT_EQ(property(7, "format")["default"], "tree");
  EXPECT_EQ(property(5, "includeCode")["type"], "boolean");
  EXPECT_EQ(property(5, "includeCode")["default"], false);
  EXPECT_EQ(property(4, "maxFiles")["default"], 8);
  EXPECT_EQ(property(7, "pattern")["type"], "string");
}

}  // namespace
}  // namespace qel::codegraph::testing
