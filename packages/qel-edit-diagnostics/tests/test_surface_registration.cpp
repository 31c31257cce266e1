// The tool as the host sees it: registration, definition texts and the poll.
#include <gtest/gtest.h>

#include "edit_definition.hpp"
#include "edit_fixture.hpp"
#include "qel/json/json.hpp"

namespace qel::edit::testing {
namespace {

// Loads the plug-in against a set of host tables and compares the status its entry returns. A null
// table gives 2, a different ABI version or an empty slot 1, and a table that is too small 3.
TEST(EditRegistration, EntryChecksTheTableBeforeRegistering) {
  struct Case {
    harness::HostOptions options;
    bool null_table;
    uint32_t expected;
  };
  harness::HostOptions old_abi;
  old_abi.abi_version = 3;
  harness::HostOptions small;
  // 143 and the 144 used below enclose the limit: one less than 144 is refused with 3, and 144
  // itself loads.
  small.table_size = 143;
  harness::HostOptions no_slot;
  no_slot.null_slots = {"register_tool"};
  harness::HostOptions refused;
  // The host answers the first register_tool call with 7, and the entry must hand that status back
  // unchanged.
  refused.registration_status = {{"register_tool#1", 7}};
  harness::HostOptions tool_sized;
  tool_sized.table_size = 144;
  const Case cases[] = {{{}, true, 2},       {old_abi, false, 1}, {small, false, 3},
                        {no_slot, false, 1}, {refused, false, 7}, {tool_sized, false, 0}};
  for (const Case& c : cases) {
    // The options are fixed when the host is constructed, so each case needs a host of its own.
    harness::Host host(c.options);
    auto loaded = host.load(QEL_EDIT_PLUGIN, c.null_table);
    // A refusal by the entry still counts as a successful load; the refusal shows only in the
    // value compared next.
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(*loaded, c.expected);
  }
}

TEST(EditRegistration, RegistersExactlyTheEditToolWithItsTexts) {
  harness::Host host;
  ASSERT_TRUE(host.load(QEL_EDIT_PLUGIN).ok());
  ASSERT_EQ(host.registrations().size(), 1u);
  const auto& tool = host.registrations()[0];
  EXPECT_EQ(tool.kind, "tool");
  EXPECT_EQ(tool.name, "edit");
  EXPECT_EQ(tool.description, edit_tool_description());
  EXPECT_EQ(tool.parameters, edit_tool_parameters());
  EXPECT_TRUE(tool.description.starts_with("Edit one existing UTF-8 file; read it first."));
  EXPECT_TRUE(tool.description.ends_with("Fields are camelCase (oldText, newText)."));
}

TEST(EditRegistration, SchemaIsTwoSpaceJsonInTheGivenOrder) {
  const std::string schema(edit_tool_parameters());
  auto parsed = json::parse(schema);
  ASSERT_TRUE(parsed.ok());
  // The raw text is checked besides the parsed form because a parser accepts any layout, including
  // blank lines and tabs.
  EXPECT_EQ(schema.find("\n\n"), std::string::npos);
  EXPECT_EQ(schema.find('\t'), std::string::npos);
  EXPECT_TRUE(
      schema.starts_with("{\n  \"type\": \"object\",\n  \"additionalProperties\": true,\n"));
  EXPECT_TRUE(schema.ends_with("\n  \"required\": [\"path\", \"edits\"]\n}"));
  EXPECT_NE(schema.find("        \"required\": [\"oldText\", \"newText\"]\n"), std::string::npos);
  // The keys are collected in iteration order. Sorted keys would put newText before oldText, so
  // this also needs a parser that keeps the order of the text.
  std::vector<std::string> keys;
  for (const auto& [key, value] : (*parsed)["properties"]["edits"]["items"]["properties"].items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"oldText", "newText", "replaceAll"}));
  EXPECT_EQ((*parsed)["properties"]["edits"]["items"]["properties"]["replaceAll"]["default"],
            false);
}

// Gives the poll tests a suite name of their own while they use the host_ of EditPluginTest.
class EditPoll : public EditPluginTest {};

TEST_F(EditPoll, AnswersTheEditTextsForBadHandlesCancelAndRepeats) {
  // Handle 0 has its own text, different from that of a nonzero handle the host never gave out.
  auto zero = host_->poll("edit", 0);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->status, 2u);
  EXPECT_EQ(zero->text, "null edit handle");
  auto unknown = host_->poll("edit", 987654);
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->text, "invalid or destroyed tool handle");

  auto cancelled = host_->start("edit", "{}");
  ASSERT_TRUE(cancelled.ok());
  ASSERT_TRUE(host_->cancel("edit", *cancelled).ok());
  // A cancelled call is not used up by polling: both polls get the same answer until the handle is
  // released.
  for (int i = 0; i < 2; ++i) {
    auto answer = host_->poll("edit", *cancelled);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->status, 2u);
    EXPECT_EQ(answer->text, "edit cancelled");
  }
  ASSERT_TRUE(host_->release("edit", *cancelled).ok());

  // Starting with unreadable input succeeds; the complaint arrives as the result of the first
  // poll.
  auto finished = host_->start("edit", "not json");
  ASSERT_TRUE(finished.ok());
  auto first = host_->poll("edit", *finished);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->status, 2u);
  EXPECT_EQ(first->text,
            "Edit tool input is invalid. Provide an object with a string path and an edits array.");
  // Unlike a cancellation, a finished result is handed out once, and a further poll gets an error
  // text instead.
  auto second = host_->poll("edit", *finished);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->text, "edit polled after completion");
  ASSERT_TRUE(host_->release("edit", *finished).ok());
  // After release the handle reads the same as one that never existed.
  auto released = host_->poll("edit", *finished);
  ASSERT_TRUE(released.ok());
  EXPECT_EQ(released->text, "invalid or destroyed tool handle");
}

}  // namespace
}  // namespace qel::edit::testing
