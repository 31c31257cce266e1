// The three definitions as the host records them.
#include "orchestrator_fixture.hpp"

namespace qel::orchestrator::testing {
namespace {

class OrchestratorSchema : public OrchestratorTest {
 protected:
  const harness::Registration& tool(const std::string& name) {
    for (const auto& entry : host_->registrations()) {
      if (entry.kind == "tool" && entry.name == name) return entry;
    }
    // A reference return has no value for "not found". The exception ends the test as a failure
    // that names the missing tool.
    throw std::runtime_error("tool not registered: " + name);
  }
  // Parses afresh on each call and returns its own Value, so tests keep the result in a local
  // before they take references into it.
  Value schema(const std::string& name) { return *json::parse(tool(name).parameters); }

  // Names come out in the order the object holds them. Comparing them as a vector therefore checks
  // order as well as presence, and an added key fails just as a dropped one does.
  static std::vector<std::string> keys(const Value& object) {
    std::vector<std::string> names;
    for (const auto& [key, value] : object.items()) names.push_back(key);
    return names;
  }
};

// The texts themselves are pinned by tests/golden/list.txt.
TEST_F(OrchestratorSchema, DispatchSchemaOrderAndBounds) {
  const Value s = schema("dispatch");
  // The exact list also shows that there is no "required" key: a call may leave out maxParallel.
  EXPECT_EQ(keys(s), (std::vector<std::string>{"type", "additionalProperties", "properties"}));
  EXPECT_EQ(keys(s["properties"]), std::vector<std::string>{"maxParallel"});
  const Value& parallel = s["properties"]["maxParallel"];
  EXPECT_EQ(keys(parallel),
            (std::vector<std::string>{"type", "minimum", "maximum", "default", "description"}));
  EXPECT_EQ(parallel["type"], "integer");
  EXPECT_EQ(parallel["minimum"], 1);
  EXPECT_EQ(parallel["maximum"], 16);
  EXPECT_EQ(parallel["default"], 4);
  EXPECT_EQ(harness::testing::schema_faults(tool("dispatch").parameters),
            std::vector<std::string>{});
}

TEST_F(OrchestratorSchema, SchemasAreCompactJson) {
  for (const char* name : {"subagent", "plan", "dispatch"}) {
    const std::string& text = tool(name).parameters;
    // Parsing and writing again gives the same bytes only if the text has no spare whitespace. For
    // example, {"a": 1} would come back as {"a":1} and differ.
    EXPECT_EQ(json::write(schema(name)), text) << name;
  }
}

TEST_F(OrchestratorSchema, NonblankPatternsCarryAnEscapedBackslash) {
  const std::string& subagent = tool("subagent").parameters;
  // Searches the unparsed text, because parsing would already have undone the escape. In the raw
  // literal both backslashes are real characters; JSON decodes them to the pattern \S, which needs
  // one non-blank character somewhere: " a " matches, "  " does not.
  EXPECT_NE(subagent.find(R"("task":{"type":"string","pattern":"\\S","description":)"),
            std::string::npos);
  const std::string& plan = tool("plan").parameters;
  EXPECT_NE(plan.find(R"("removeIds":{"type":"array","items":{"type":"string","pattern":"\\S"})"),
            std::string::npos);
  // Can only match a node's id: the id inside setDeps has no pattern, as the plan test below
  // shows.
  EXPECT_NE(plan.find(R"("id":{"type":"string","pattern":"\\S","description":)"),
            std::string::npos);
}

TEST_F(OrchestratorSchema, SubagentSchemaOrderAndBounds) {
  const Value s = schema("subagent");
  EXPECT_EQ(keys(s),
            (std::vector<std::string>{"type", "properties", "required", "additionalProperties"}));
  EXPECT_EQ(keys(s["properties"]), (std::vector<std::string>{"task", "role", "provider", "model",
                                                             "maxTurns", "timeoutSeconds"}));
  EXPECT_EQ(s["required"], Value::array({"task"}));
  EXPECT_EQ(s["additionalProperties"], true);
  EXPECT_EQ(keys(s["properties"]["maxTurns"]),
            (std::vector<std::string>{"type", "minimum", "maximum", "default", "description"}));
  // These limits agree with what the tool does at run time: 33 turns are cut to 32, a timeout of 0
  // is raised to 10, and a missing one becomes 300.
  EXPECT_EQ(s["properties"]["maxTurns"]["maximum"], 32);
  EXPECT_EQ(s["properties"]["timeoutSeconds"]["minimum"], 10);
  EXPECT_EQ(s["properties"]["timeoutSeconds"]["default"], 300);
}

TEST_F(OrchestratorSchema, PlanSchemaNodesAndCondition) {
  const Value s = schema("plan");
  EXPECT_EQ(keys(s),
            (std::vector<std::string>{"type", "additionalProperties", "properties", "allOf"}));
  // Nothing is required at the top level, so {} is a valid call and action falls back to "show".
  // The need for nodes is stated in allOf instead.
  EXPECT_FALSE(s.contains("required"));
  const Value& p = s["properties"];
  EXPECT_EQ(keys(p), (std::vector<std::string>{"action", "nodes", "addNodes", "removeIds",
                                               "setDeps", "reset"}));
  EXPECT_EQ(p["action"], json::parse(R"({"type":"string","enum":["set","update","show"],)"
                                     R"("default":"show"})")
                             .value());
  // Setting a plan takes at least one node, whereas addNodes may be an empty array.
  EXPECT_EQ(p["nodes"]["minItems"], 1);
  EXPECT_FALSE(p["addNodes"].contains("minItems"));
  const Value& node = p["nodes"]["items"];
  // Both arrays share one node schema, so the checks on node below hold for addNodes as well.
  EXPECT_EQ(node, p["addNodes"]["items"]);
  // The first six keys are the subagent tool's own properties in the same order; the last four
  // exist only for plan nodes.
  EXPECT_EQ(keys(node["properties"]),
            (std::vector<std::string>{"task", "role", "provider", "model", "maxTurns",
                                      "timeoutSeconds", "id", "deps", "expectFile", "verify"}));
  EXPECT_EQ(node["required"], Value::array({"id", "task"}));
  EXPECT_EQ(keys(node["properties"]["deps"]),
            (std::vector<std::string>{"type", "items", "default", "description"}));
  EXPECT_EQ(node["properties"]["deps"]["default"], Value::array());
  const Value& entry = p["setDeps"]["items"];
  // Comparing the written text pins everything at once, including what is absent: id has no
  // pattern and deps has no default here, unlike in a node.
  EXPECT_EQ(json::write(entry["properties"]),
            R"({"id":{"type":"string","description":"Exact existing node id; unlike creation )"
            R"(this field is NOT trimmed."},"deps":{"type":"array","items":{"type":"string",)"
            R"("pattern":"\\S"}}})");
  EXPECT_EQ(entry["required"], Value::array({"id", "deps"}));
  // The inner "required" matters. In JSON Schema, "properties" passes when the member is absent,
  // so without it {} would satisfy the condition and then be refused for lacking nodes.
  EXPECT_EQ(json::write(s["allOf"]),
            R"([{"if":{"properties":{"action":{"const":"set"}},"required":["action"]},)"
            R"("then":{"required":["nodes"]}}])");
}

// Only the opening and closing words are compared here, so a change in the middle of a description
// does not fail this test.
TEST_F(OrchestratorSchema, DescriptionsNameTheHostProgram) {
  EXPECT_TRUE(tool("subagent")
                  .description.starts_with("Run one bounded task in a fresh qel "
                                           "subprocess, not the host-managed"));
  EXPECT_TRUE(tool("subagent").description.ends_with("plan + dispatch for dependency scheduling."));
  EXPECT_TRUE(
      tool("plan").description.starts_with("Author the session-scoped in-memory "
                                           "execution DAG, NOT plan_mode's"));
  EXPECT_TRUE(tool("plan").description.ends_with("it is not a durable queue."));
  EXPECT_TRUE(tool("dispatch")
                  .description.starts_with("Execute one ready wave of the current "
                                           "plan using bounded qel child processes."));
  EXPECT_TRUE(tool("dispatch").description.ends_with("per-node summaries and the updated graph."));
}

}  // namespace
}  // namespace qel::orchestrator::testing
