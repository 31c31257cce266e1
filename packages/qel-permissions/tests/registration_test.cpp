// The tool as the host sees it: entry checks, the definition texts and the
// poll protocol around a call.
#include <sstream>
#include <vector>

#include "permissions_fixture.hpp"

namespace qel::permissions::testing {
namespace {

using PermissionsRegistration = harness::testing::PluginTest;

TEST_F(PermissionsRegistration, EntryChecksTheTableBeforeRegistering) {
  std::vector<harness::testing::EntryCase> cases = harness::testing::tool_entry_cases(7);
  // A version-3 table of the smaller size an older host had.
  harness::HostOptions old_abi;
  old_abi.abi_version = 3;
  old_abi.table_size = 100;
  cases.push_back({"version 3, 100 bytes", old_abi, {}, 1});
  harness::HostOptions tool_sized;
  tool_sized.table_size = 144;
  cases.push_back({"144 bytes", tool_sized, {}, 0});
  expect_entry_results(QEL_PERMISSIONS_PATH, cases);
}

TEST_F(PermissionsRegistration, RegistersOnlyThePermissionsTool) {
  harness::Host host;
  ASSERT_TRUE(host.load(QEL_PERMISSIONS_PATH).ok());
  ASSERT_EQ(host.registrations().size(), 1u);
  const harness::Registration& tool = host.registrations()[0];
  EXPECT_EQ(tool.kind, "tool");
  EXPECT_EQ(tool.name, "permissions");
  EXPECT_EQ(tool.description,
            "Inspect tool-call permission rules with list/check before an operation. Only with "
            "explicit user authorization, use grant/revoke to persist project policy in "
            "<cwd>/.zeb/permissions.json. grant effect=deny ADDS a deny rule; revoke DELETES the "
            "exact rule from both lists. Never self-authorize or remove a denial to bypass a "
            "rejected operation. Deny rules win; this tool reports policy and does not execute "
            "or enforce the target call. Returns JSON text: list includes full rules/path (no "
            "output cap); check includes allowed/reason and defaults to allow unless applicable "
            "allow rules exist. Mutation results describe the action, not effective permission: "
            "allowed=true means grant, EVEN for effect=deny; use check to evaluate the resulting "
            "policy.");
  EXPECT_TRUE(host.actions().empty());
}

TEST_F(PermissionsRegistration, SchemaIsFifteenLinesWithCompactProperties) {
  harness::Host host;
  ASSERT_TRUE(host.load(QEL_PERMISSIONS_PATH).ok());
  const std::string schema = host.registrations().at(0).parameters;
  std::vector<std::string> lines;
  std::stringstream in(schema);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 15u) << schema;
  EXPECT_NE(schema.back(), '\n');
  EXPECT_EQ(lines[0], "{");
  EXPECT_EQ(lines[1], "  \"type\": \"object\",");
  EXPECT_EQ(lines[2],
            "  \"description\": \"Inspect policy or explicitly authorized project-local rule "
            "changes. Unknown top-level host metadata (including __qel) is accepted.\",");
  EXPECT_EQ(lines[3], "  \"properties\": {");
  EXPECT_EQ(lines[4],
            "    \"action\": {\"type\":\"string\",\"enum\":[\"check\",\"grant\",\"revoke\","
            "\"list\"],\"description\":\"Required action: list reads effective rules; check "
            "evaluates a target without running it; grant adds/moves an exact rule into "
            "effect's list; revoke removes that exact rule from BOTH lists regardless of "
            "effect. Mutations persist project-local policy.\"},");
  EXPECT_EQ(lines[5],
            "    \"tool\": {\"type\":\"string\",\"default\":\"*\",\"description\":\"For check: "
            "native tool name (for example Bash, Read, Write, Edit); case-insensitive match. "
            "Omitted means *. Ignored by list/grant/revoke.\"},");
  EXPECT_EQ(lines[6],
            "    \"value\": {\"type\":\"string\",\"description\":\"Required for check unless "
            "capability is supplied: literal command or path to evaluate, not a rule "
            "expression. Takes precedence over capability; check never executes it.\"},");
  EXPECT_EQ(lines[7],
            "    \"rule\": {\"type\":\"string\",\"description\":\"Required for grant/revoke unless "
            "capability is supplied. Exact rule text, trimmed, 1-200 UTF-8 bytes after "
            "trimming; for example Bash(git push *). Only * is a wildcard; a bare pattern "
            "matches any tool. Takes precedence over capability; revoke deletes exact text, not "
            "matching rules.\"},");
  EXPECT_EQ(lines[8],
            "    \"capability\": {\"type\":\"string\",\"description\":\"Legacy fallback for "
            "check's value or grant/revoke's rule; ignored when the corresponding primary field "
            "is present. Uses that field's limits and meaning.\"},");
  EXPECT_EQ(lines[9],
            "    \"effect\": {\"type\":\"string\",\"enum\":[\"allow\",\"deny\"],\"default\":"
            "\"allow\",\"description\":\"For grant: allow adds an allow rule; deny ADDS a deny "
            "rule (not removal). Both remove the same exact rule from either list first. For "
            "revoke: validated but does not choose a list; both lists are cleared of the rule. "
            "Ignored by check/list.\"},");
  EXPECT_EQ(lines[10],
            "    \"cwd\": {\"type\":\"string\",\"description\":\"Project directory for "
            ".zeb/permissions.json; omitted or empty uses the plugin process working directory. "
            "Reads use the project file if present, otherwise QEL_AGENT_DIR/permissions.json or "
            "~/.zeb/agent/permissions.json. grant/revoke always write the project file "
            "(creating directories), seeding it from fallback rules if needed; never write "
            "global policy.\"}");
  EXPECT_EQ(lines[11], "  },");
  EXPECT_EQ(lines[12], "  \"required\": [\"action\"],");
  EXPECT_EQ(lines[13], "  \"additionalProperties\": true");
  EXPECT_EQ(lines[14], "}");
  EXPECT_TRUE(json::parse(schema).ok());
}

class PermissionsPoll : public PermissionsTest {};

TEST_F(PermissionsPoll, HandlesThatAreNotLiveAreRefused) {
  auto zero = host_->poll("permissions", 0);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->status, 2u);
  EXPECT_EQ(zero->text, "null permissions handle");

  auto unknown = host_->poll("permissions", 987654);
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->status, 2u);
  EXPECT_EQ(unknown->text, "invalid or destroyed tool handle");

  auto token = host_->start("permissions", "{}");
  ASSERT_TRUE(token.ok());
  ASSERT_TRUE(host_->release("permissions", *token).ok());
  auto released = host_->poll("permissions", *token);
  ASSERT_TRUE(released.ok());
  EXPECT_EQ(released->text, "invalid or destroyed tool handle");
}

TEST_F(PermissionsPoll, OnlyTheFirstPollWorksAndCancelWinsAfterwards) {
  const std::string arguments = json::write(
      json::Value{{"action", "grant"}, {"rule", "Bash(ls)"}, {"cwd", project().string()}});
  auto token = host_->start("permissions", arguments);
  ASSERT_TRUE(token.ok());
  auto first = host_->poll("permissions", *token);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->status, 1u) << first->text;
  EXPECT_EQ(
      first->text,
      "{\"content\":[{\"type\":\"text\",\"text\":\"{\\\"action\\\":\\\"grant\\\","
      "\\\"rule\\\":\\\"Bash(ls)\\\",\\\"effect\\\":\\\"allow\\\",\\\"allowed\\\":true}\"}]}");
  auto second = host_->poll("permissions", *token);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->status, 2u);
  EXPECT_EQ(second->text, "permissions polled after completion");

  ASSERT_TRUE(host_->cancel("permissions", *token).ok());
  auto after_cancel = host_->poll("permissions", *token);
  ASSERT_TRUE(after_cancel.ok());
  EXPECT_EQ(after_cancel->text, "permissions cancelled");
  ASSERT_TRUE(host_->release("permissions", *token).ok());
}

TEST_F(PermissionsPoll, CancelBeforeTheFirstPollRunsNothing) {
  const std::string arguments = json::write(
      json::Value{{"action", "grant"}, {"rule", "Bash(ls)"}, {"cwd", project().string()}});
  auto token = host_->start("permissions", arguments);
  ASSERT_TRUE(token.ok());
  ASSERT_TRUE(host_->cancel("permissions", *token).ok());
  for (int i = 0; i < 2; ++i) {
    auto answer = host_->poll("permissions", *token);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->status, 2u);
    EXPECT_EQ(answer->text, "permissions cancelled");
  }
  ASSERT_TRUE(host_->release("permissions", *token).ok());
  EXPECT_FALSE(fs::exists(project() / ".zeb"));
}

}  // namespace
}  // namespace qel::permissions::testing
