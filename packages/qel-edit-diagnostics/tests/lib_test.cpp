// The tool as the host sees it: registration, definition texts and the poll.
#include <gtest/gtest.h>

#include "edit_fixture.hpp"
#include "qel/json/json.hpp"

namespace qel::edit::testing {
namespace {

// The texts the model sees, byte for byte: a change to either is one the
// model notices.
constexpr const char* kDescription =
    R"text(Edit one existing UTF-8 file; read it first. Copy each oldText from read output, preserving whitespace and excluding line numbers or truncation markers. Matches exact text first, then only Zeb normalization (NFKC, trailing whitespace, typographic quotes/dashes/spaces); different indentation, escapes or middle lines do not match. All edits use the same original snapshot, never earlier replacements: merge nearby changes and avoid overlapping regions. Ambiguous matches fail unless replaceAll is true; empty oldText and no-op edits fail. Matching/validation failures write nothing and report failing edits with copyable closest text; reread before retrying. Success writes the file and returns replacement count, normalization notes, bracket-balance warnings and diff/patch details, not syntax validation or a dry run. Symlinks follow their target; Unix hard links are written in place (non-atomic), while ordinary files use temporary-file rename, which may lose metadata other than permissions. Snapshot checks reduce but do not eliminate external-writer races; IO failures are not a rollback guarantee. Fields are camelCase (oldText, newText).)text";

constexpr const char* kParameters = R"text({
  "type": "object",
  "additionalProperties": true,
  "properties": {
    "path": {
      "type": "string",
      "minLength": 1,
      "description": "Required non-empty path to one existing readable UTF-8 file, relative or absolute; no default and no file/directory creation. Relative paths use host __qel.cwd, falling back to the plugin process directory. Symlinks resolve to the target; writing requires target/directory permissions and may replace file metadata. Read this file before preparing oldText."
    },
    "edits": {
      "type": "array",
      "minItems": 1,
      "description": "Required non-empty array of replacements with no default. Every edit matches the same original snapshot and all must resolve without overlapping; merge changes to the same or nearby lines. Not sequential edits, regex, syntax-aware rewriting or a dry run. Validation/matching failures write nothing; success writes all replacements together. Prefer this canonical array shape over legacy input forms.",
      "items": {
        "type": "object",
        "properties": {
          "oldText": {
            "type": "string",
            "minLength": 1,
            "description": "Required non-empty text copied from a prior read, with whitespace intact and no display line numbers/truncation markers. It must occur exactly once in the file unless replaceAll is set (include distinguishing surrounding lines), and resolved spans must not overlap another edit. Exact matching precedes Zeb normalization (NFKC, trailing whitespace, typographic quotes/dashes/spaces); indentation, escape and middle-line differences do not match. No regex or guessed location; no default."
          },
          "newText": {
            "type": "string",
            "description": "Required literal replacement text; no default. Empty string deletes matched text. Must change at least one resolved span for this edit or the entire call fails as a no-op. Newlines are normalized and restored to the file's detected LF/CRLF style (first newline, LF if none); no regex expansion, formatting or syntax validation. Bracket-balance changes only produce warnings, not rejection."
          },
          "replaceAll": {
            "type": "boolean",
            "default": false,
            "description": "Replace every occurrence of oldText in this edit's selected matching view, not just one. Optional; default false requires exactly one occurrence. Exact matches take precedence: normalized equivalents are considered only when no exact match exists. Occurrences are non-overlapping; does not relax matching, permit overlap with other edits, or allow a no-op."
          }
        },
        "required": ["oldText", "newText"]
      }
    }
  },
  "required": ["path", "edits"]
})text";

using EditRegistration = harness::testing::PluginTest;

TEST_F(EditRegistration, EntryChecksTheTableBeforeRegistering) {
  std::vector<harness::testing::EntryCase> cases = harness::testing::tool_entry_cases(7);
  harness::HostOptions tool_sized;
  tool_sized.table_size = 144;
  cases.push_back({"144 bytes", tool_sized, {}, 0});
  expect_entry_results(QEL_EDIT_DIAGNOSTICS_PATH, cases);
}

TEST_F(EditRegistration, RegistersExactlyTheEditToolWithItsTexts) {
  harness::Host host;
  ASSERT_TRUE(host.load(QEL_EDIT_DIAGNOSTICS_PATH).ok());
  ASSERT_EQ(host.registrations().size(), 1u);
  const auto& tool = host.registrations()[0];
  EXPECT_EQ(tool.kind, "tool");
  EXPECT_EQ(tool.name, "edit");
  EXPECT_EQ(tool.description, kDescription);
  EXPECT_EQ(tool.parameters, kParameters);
}

TEST_F(EditRegistration, SchemaIsTwoSpaceJsonInTheGivenOrder) {
  harness::Host host;
  ASSERT_TRUE(host.load(QEL_EDIT_DIAGNOSTICS_PATH).ok());
  ASSERT_EQ(host.registrations().size(), 1u);
  const std::string schema = host.registrations()[0].parameters;
  auto parsed = json::parse(schema);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(schema.find("\n\n"), std::string::npos);
  EXPECT_EQ(schema.find('\t'), std::string::npos);
  EXPECT_TRUE(
      schema.starts_with("{\n  \"type\": \"object\",\n  \"additionalProperties\": true,\n"));
  EXPECT_TRUE(schema.ends_with("\n  \"required\": [\"path\", \"edits\"]\n}"));
  EXPECT_NE(schema.find("        \"required\": [\"oldText\", \"newText\"]\n"), std::string::npos);
  std::vector<std::string> keys;
  for (const auto& [key, value] : (*parsed)["properties"]["edits"]["items"]["properties"].items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"oldText", "newText", "replaceAll"}));
  EXPECT_EQ((*parsed)["properties"]["edits"]["items"]["properties"]["replaceAll"]["default"],
            false);
}

class EditPoll : public EditPluginTest {};

TEST_F(EditPoll, AnswersTheEditTextsForBadHandlesCancelAndRepeats) {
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
  for (int i = 0; i < 2; ++i) {
    auto answer = host_->poll("edit", *cancelled);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->status, 2u);
    EXPECT_EQ(answer->text, "edit cancelled");
  }
  ASSERT_TRUE(host_->release("edit", *cancelled).ok());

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
  auto released = host_->poll("edit", *finished);
  ASSERT_TRUE(released.ok());
  EXPECT_EQ(released->text, "invalid or destroyed tool handle");
}

}  // namespace
}  // namespace qel::edit::testing
