// The tool as the host sees it: entry checks, the definition texts and the
// poll protocol around a call.
#include <sstream>
#include <vector>

#include "permissions_fixture.hpp"

namespace qel::permissions::testing {
namespace {

using PermissionsRegistration = harness::testing::PluginTest;

// The shared entry cases are extended by two table sizes, each with the result the entry must
// give.
TEST_F(PermissionsRegistration, EntryChecksTheTableBeforeRegistering) {
  std::vector<harness::testing::EntryCase> cases = harness::testing::tool_entry_cases(7);
  // A version-3 table of the smaller size an older host had.
  harness::HostOptions old_abi;
  old_abi.abi_version = 3;
  old_abi.table_size = 100;
  cases.push_back({"version 3, 100 bytes", old_abi, {}, 1});
  // The ABI version keeps its default, so this case turns on the table size alone.
  harness::HostOptions tool_sized;
  tool_sized.table_size = 144;
  cases.push_back({"144 bytes", tool_sized, {}, 0});
  expect_entry_results(QEL_PERMISSIONS_PATH, cases);
}

TEST_F(PermissionsRegistration, RegistersOnlyThePermissionsTool) {
  // A host of its own, so the counts below cover just this one load.
  harness::Host host;
  ASSERT_TRUE(host.load(QEL_PERMISSIONS_PATH).ok());
  // Must stop the test on failure, since the next line indexes the first registration.
  ASSERT_EQ(host.registrations().size(), 1u);
  const harness::Registration& tool = host.registrations()[0];
  EXPECT_EQ(tool.kind, "tool");
  EXPECT_EQ(tool.name, "permissions");
  EXPECT_FALSE(tool.description.empty());  // pinned by tests/golden/list.txt
  EXPECT_TRUE(host.actions().empty());
}

// The texts themselves are pinned by tests/golden/list.txt; here the
// layout: two-space lines, one compact property a line, in this order.
TEST_F(PermissionsRegistration, SchemaIsFifteenLinesWithCompactProperties) {
  harness::Host host;
  ASSERT_TRUE(host.load(QEL_PERMISSIONS_PATH).ok());
  const std::string schema = host.registrations().at(0).parameters;
  EXPECT_EQ(harness::testing::schema_faults(schema), std::vector<std::string>{});
  auto parsed = json::parse(schema);
  ASSERT_TRUE(parsed.ok()) << schema;
  std::vector<std::string> lines;
  std::stringstream in(schema);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 15u) << schema;
  // getline() gives no extra line for a final newline, so the count of fifteen would not reveal
  // one.
  EXPECT_NE(schema.back(), '\n');
  EXPECT_EQ(lines[0], "{");
  EXPECT_EQ(lines[1], "  \"type\": \"object\",");
  // The expected text is rebuilt from the parsed schema, which keeps this test about layout and
  // leaves the wording free to change.
  EXPECT_EQ(lines[2], "  \"description\": " + json::write((*parsed)["description"]) + ",");
  EXPECT_EQ(lines[3], "  \"properties\": {");
  const std::vector<std::string> names = {"action",     "tool",   "value", "rule",
                                          "capability", "effect", "cwd"};
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string comma = i + 1 < names.size() ? "," : "";
    EXPECT_EQ(lines[4 + i], "    \"" + names[i] +
                                "\": " + json::write((*parsed)["properties"][names[i]]) + comma);
  }
  EXPECT_EQ(lines[11], "  },");
  EXPECT_EQ(lines[12], "  \"required\": [\"action\"],");
  EXPECT_EQ(lines[13], "  \"additionalProperties\": true");
  EXPECT_EQ(lines[14], "}");
}

// Adds nothing to the fixture; these tests need its temporary project and the host with the
// plug-in already loaded.
class PermissionsPoll : public PermissionsTest {};

// The poll itself succeeds for a bad handle: the refusal comes back as status 2 with a text. Zero
// has a text of its own, while an unknown token and a released one read the same.
TEST_F(PermissionsPoll, HandlesThatAreNotLiveAreRefused) {
  auto zero = host_->poll("permissions", 0);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->status, 2u);
  EXPECT_EQ(zero->text, "null permissions handle");

  auto unknown = host_->poll("permissions", 987654);
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->status, 2u);
  EXPECT_EQ(unknown->text, "invalid or destroyed tool handle");

  // Starting succeeds although "{}" names no action; the call is released before a poll could
  // report that.
  auto token = host_->start("permissions", "{}");
  ASSERT_TRUE(token.ok());
  ASSERT_TRUE(host_->release("permissions", *token).ok());
  auto released = host_->poll("permissions", *token);
  ASSERT_TRUE(released.ok());
  EXPECT_EQ(released->text, "invalid or destroyed tool handle");
}

// The first poll returns the finished result. Later polls are errors, and a cancel changes which
// error they give, even though the work is already done.
TEST_F(PermissionsPoll, OnlyTheFirstPollWorksAndCancelWinsAfterwards) {
  // These calls go to the host directly, without the fixture's call(), so the project directory
  // has to be passed by hand or the grant would land in the working directory.
  const std::string arguments = json::write(
      json::Value{{"action", "grant"}, {"rule", "Bash(ls)"}, {"cwd", project().string()}});
  auto token = host_->start("permissions", arguments);
  ASSERT_TRUE(token.ok());
  auto first = host_->poll("permissions", *token);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->status, 1u) << first->text;
  // The tool's output is JSON carried as a string inside the result JSON, hence the second level
  // of escaped quotes.
  EXPECT_EQ(
      first->text,
      "{\"content\":[{\"type\":\"text\",\"text\":\"{\\\"action\\\":\\\"grant\\\","
      "\\\"rule\\\":\\\"Bash(ls)\\\",\\\"effect\\\":\\\"allow\\\",\\\"allowed\\\":true}\"}]}");
  auto second = host_->poll("permissions", *token);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->status, 2u);
  EXPECT_EQ(second->text, "permissions polled after completion");

  // A finished call still accepts a cancel, and its handle still has to be released.
  ASSERT_TRUE(host_->cancel("permissions", *token).ok());
  auto after_cancel = host_->poll("permissions", *token);
  ASSERT_TRUE(after_cancel.ok());
  EXPECT_EQ(after_cancel->text, "permissions cancelled");
  ASSERT_TRUE(host_->release("permissions", *token).ok());
}

// A grant is used because it would leave a trace on disk if it ran.
TEST_F(PermissionsPoll, CancelBeforeTheFirstPollRunsNothing) {
  const std::string arguments = json::write(
      json::Value{{"action", "grant"}, {"rule", "Bash(ls)"}, {"cwd", project().string()}});
  auto token = host_->start("permissions", arguments);
  ASSERT_TRUE(token.ok());
  ASSERT_TRUE(host_->cancel("permissions", *token).ok());
  // Polled twice to show that the cancelled answer stays and does not turn into "polled after
  // completion".
  for (int i = 0; i < 2; ++i) {
    auto answer = host_->poll("permissions", *token);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->status, 2u);
    EXPECT_EQ(answer->text, "permissions cancelled");
  }
  ASSERT_TRUE(host_->release("permissions", *token).ok());
  // The first write of a grant creates this directory, so its absence shows that neither the start
  // nor the polls did the work.
  EXPECT_FALSE(fs::exists(project() / ".zeb"));
}

}  // namespace
}  // namespace qel::permissions::testing
