// The tool as the host sees it: registration, what its schema promises a caller, and the poll.
#include <gtest/gtest.h>

#include "edit_fixture.hpp"
#include "qel/json/json.hpp"

namespace qel::edit::testing {
namespace {

using EditRegistration = harness::testing::PluginTest;

TEST_F(EditRegistration, EntryChecksTheTableBeforeRegistering) {
  std::vector<harness::testing::EntryCase> cases = harness::testing::tool_entry_cases(7);
  harness::HostOptions tool_sized;
  // Adds a host table of 144 bytes to the shared cases and expects the entry to return 0, the same
  // value the edit fixture demands of a good load.
  tool_sized.table_size = 144;
  cases.push_back({"144 bytes", tool_sized, {}, 0});
  expect_entry_results(QEL_EDIT_DIAGNOSTICS_PATH, cases);
}

// The texts themselves are pinned by tests/golden/list.txt; here the schema
// is checked for what a caller relies on.
TEST_F(EditRegistration, RegistersExactlyTheEditToolWithADescribedSchema) {
  harness::Host host;
  ASSERT_TRUE(host.load(QEL_EDIT_DIAGNOSTICS_PATH).ok());
  ASSERT_EQ(host.registrations().size(), 1u);
  const auto& tool = host.registrations()[0];
  EXPECT_EQ(tool.kind, "tool");
  EXPECT_EQ(tool.name, "edit");
  EXPECT_FALSE(tool.description.empty());
  // Comparing with an empty list, instead of testing for emptiness, makes a failure print the
  // faults found.
  EXPECT_EQ(harness::testing::schema_faults(tool.parameters), std::vector<std::string>{});
}

TEST_F(EditRegistration, SchemaIsTwoSpaceJsonInTheGivenOrder) {
  harness::Host host;
  ASSERT_TRUE(host.load(QEL_EDIT_DIAGNOSTICS_PATH).ok());
  ASSERT_EQ(host.registrations().size(), 1u);
  // The raw text is kept beside the parsed value because layout and key order are checked here,
  // and parsing discards the layout.
  const std::string schema = host.registrations()[0].parameters;
  auto parsed = json::parse(schema);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(schema.find("\n\n"), std::string::npos);
  EXPECT_EQ(schema.find('\t'), std::string::npos);
  EXPECT_TRUE(
      schema.starts_with("{\n  \"type\": \"object\",\n  \"additionalProperties\": true,\n"));
  // The text ends at the closing brace, so a trailing line feed would fail here.
  EXPECT_TRUE(schema.ends_with("\n  \"required\": [\"path\", \"edits\"]\n}"));
  // Eight spaces are four levels of two: the root object, properties, edits and items. This is
  // therefore the required list of a single edit and not the one of the whole input.
  EXPECT_NE(schema.find("        \"required\": [\"oldText\", \"newText\"]\n"), std::string::npos);
  std::vector<std::string> keys;
  for (const auto& [key, value] : (*parsed)["properties"]["edits"]["items"]["properties"].items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"oldText", "newText", "replaceAll"}));
  // Agrees with the fixture's edit helper, which leaves replaceAll out when it is false.
  EXPECT_EQ((*parsed)["properties"]["edits"]["items"]["properties"]["replaceAll"]["default"],
            false);
}

class EditPoll : public EditPluginTest {};

// Ties the schema to the behaviour: the arguments are first checked against the registered schema
// and then run, so a schema that drifts from what the tool accepts fails here.
TEST_F(EditPoll, ACallShapedByTheSchemaEditsTheFile) {
  auto schema = json::parse(host_->registrations()[0].parameters);
  ASSERT_TRUE(schema.ok());
  write_file(dir_.file("notes.txt"), "one\ntwo two\n");
  // The second edit needs replaceAll because "two" occurs twice on its line; without it the edit
  // would be refused as ambiguous.
  const json::Value arguments = {
      {"path", "notes.txt"},
      {"edits",
       json::Value::array({{{"oldText", "one"}, {"newText", "1"}},
                           {{"oldText", "two"}, {"newText", "2"}, {"replaceAll", true}}})}};
  ASSERT_EQ(harness::testing::schema_mismatch(*schema, arguments), "");
  const ToolReply result = call(arguments);
  ASSERT_EQ(result.status, 1u) << result.text;
  EXPECT_EQ(read_file(dir_.file("notes.txt")), "1\n2 2\n");
}

TEST_F(EditPoll, AnswersTheEditTextsForBadHandlesCancelAndRepeats) {
  // Handle 0 has its own text, distinct from that of a number which was not handed out. In both
  // cases the poll itself succeeds and the error travels in the answer.
  auto zero = host_->poll("edit", 0);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->status, 2u);
  EXPECT_EQ(zero->text, "null edit handle");
  auto unknown = host_->poll("edit", 987654);
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->text, "invalid or destroyed tool handle");

  // The arguments are an empty object, which is invalid input, yet the poll must report the
  // cancellation. That answer can be repeated until the handle is released.
  auto cancelled = host_->start("edit", "{}");
  ASSERT_TRUE(cancelled.ok());
  ASSERT_TRUE(host_->cancel("edit", *cancelled).ok());
  for (int i = 0; i < 2; ++i) {
    auto answer = host_->poll("edit", *cancelled);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->status, 2u);
    EXPECT_EQ(answer->text, "edit cancelled");
  }
  ASSERT_TRUE(host_->release("edit", *cancelled).ok());

  // Starting succeeds even with text that is not JSON; the input error arrives with the first
  // poll. Unlike a cancellation, a finished result is handed out once, and the second poll gets a
  // different error.
  auto finished = host_->start("edit", "not json");
  ASSERT_TRUE(finished.ok());
  auto first = host_->poll("edit", *finished);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->status, 2u);
  EXPECT_EQ(first->text,
            "Edit tool input is invalid. Provide an object with a string path and an edits array.");
  auto second = host_->poll("edit", *finished);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->text, "edit polled after completion");
  ASSERT_TRUE(host_->release("edit", *finished).ok());
  // A released handle answers just like an unknown one.
  auto released = host_->poll("edit", *finished);
  ASSERT_TRUE(released.ok());
  EXPECT_EQ(released->text, "invalid or destroyed tool handle");
}

}  // namespace
}  // namespace qel::edit::testing
