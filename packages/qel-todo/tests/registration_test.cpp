// The plug-in as the host sees it at load time, and the host interface
// around a call.
#include <cstdlib>

#include "todo_fixture.hpp"

namespace qel::todo::testing {
namespace {

// Each case loads the plug-in into a host with one thing altered and pins the returned code. The
// sizes 143 and 144 stand on either side of the limit: the first gives 3, the second loads.
// Loading must never run a runtime action, whatever the result.
TEST(TodoRegistration, EntryResults) {
  struct Case {
    const char* what;
    harness::HostOptions options;
    bool null_table;
    uint32_t expected;
  };
  // Applies one change to default options and returns them, so that each case can be written in
  // place.
  auto with = [](auto change) {
    harness::HostOptions options;
    change(options);
    return options;
  };
  const Case cases[] = {
      {"null table", {}, true, 2},
      {"version 3", with([](auto& o) { o.abi_version = 3; }), false, 1},
      {"143 bytes", with([](auto& o) { o.table_size = 143; }), false, 3},
      {"subscribe 2 refused", with([](auto& o) {
         // The key names the first subscribe call. The host's 9 is not passed on: a refused
         // subscription gives 1.
         o.registration_status = {{"subscribe#1", 9}};
       }),
       false, 1},
      {"subscribe 10 refused", with([](auto& o) {
         o.registration_status = {{"subscribe#2", 9}};
       }),
       false, 1},
      {"command refused", with([](auto& o) {
         // A refused command does not stop the load, unlike a refused subscription.
         o.registration_status = {{"register_command#1", 9}};
       }),
       false, 0},
      {"tool refused", with([](auto& o) {
         // The tool's refusal is handed back unchanged, 7 in and 7 out.
         o.registration_status = {{"register_tool#1", 7}};
       }),
       false, 7},
      {"no register_tool", with([](auto& o) { o.null_slots = {"register_tool"}; }), false, 1},
      {"no subscribe or command", with([](auto& o) {
         // An absent subscribe slot is tolerated, although a present one that refuses makes the
         // load fail.
         o.null_slots = {"subscribe", "register_command"};
       }),
       false, 0},
      {"144 bytes", with([](auto& o) { o.table_size = 144; }), false, 0},
  };
  for (const Case& c : cases) {
    harness::Host host(c.options);
    auto loaded = host.load(QEL_TODO_PATH, c.null_table);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(*loaded, c.expected) << c.what;
    EXPECT_TRUE(host.actions().empty()) << c.what;
    EXPECT_TRUE(host.breaches().empty()) << c.what;
  }
}

TEST(TodoRegistration, RegistersEventsCommandAndTool) {
  harness::Host host;
  ASSERT_TRUE(host.load(QEL_TODO_PATH).ok());
  const auto& registrations = host.registrations();
  // Has to stop the test on a mismatch, because the lines below index up to 3.
  ASSERT_EQ(registrations.size(), 4u);
  EXPECT_EQ(registrations[0].kind, "subscribe");
  EXPECT_EQ(registrations[0].event_kind, 2u);
  EXPECT_EQ(registrations[1].kind, "subscribe");
  EXPECT_EQ(registrations[1].event_kind, 10u);
  EXPECT_EQ(registrations[2].kind, "command");
  EXPECT_EQ(registrations[2].name, "todos");
  // The texts themselves are pinned by tests/golden/list.txt.
  EXPECT_FALSE(registrations[2].description.empty());
  const harness::Registration& tool = registrations[3];
  EXPECT_EQ(tool.kind, "tool");
  EXPECT_EQ(tool.name, "todo");
  EXPECT_FALSE(tool.description.empty());
  // Compared with an empty vector rather than by size, so a failure prints the faults themselves.
  EXPECT_EQ(harness::testing::schema_faults(tool.parameters), std::vector<std::string>{});
  EXPECT_TRUE(host.breaches().empty());
}

// The first kept table stays for the life of the process, so a host without
// a usable runtime is only seen by a fresh process: run it as a child.
int list_with_slots_left_null(const char* slot) {
  // Each check returns its own number, because the parent process sees only the exit code: 10
  // means the load failed, 13 a wrong text, 0 that all held.
  harness::HostOptions options;
  options.null_slots = {slot};
  harness::Host host(options);
  auto loaded = host.load(QEL_TODO_PATH);
  if (!loaded.ok() || *loaded != 0) return 10;
  auto outcome = host.call_tool("todo", json::Value::object());
  if (!outcome.ok()) return 11;
  // Status 2 is a failed call; a successful one gives 1.
  if (outcome->status != 2) return 12;
  if (outcome->text !=
      "todo restore failed: todo runtime is unavailable; explicitly reload the "
      "session before retrying")
    return 13;
  // Matters most for the missing free_buffer: runtime_action is there and could be called, yet
  // must not be.
  if (!host.actions().empty()) return 14;
  return host.breaches().empty() ? 0 : 15;
}

TEST(TodoRegistrationDeathTest, HostWithoutRuntimeActionOrFreeBufferIsUnavailable) {
  // This style runs the test binary afresh for the child instead of only forking, so a table kept
  // by an earlier test is not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* slot : {"runtime_action", "free_buffer"}) {
    // Leaves the child at once with the function's code, without running exit handlers or static
    // destructors.
    EXPECT_EXIT(std::_Exit(list_with_slots_left_null(slot)), ::testing::ExitedWithCode(0), "")
        << slot;
  }
}

// Every action goes to the table's runtime_ctx, never to a call's runtimeHandle.
int actions_use_table_context() {
  harness::Host host;
  if (!host.load(QEL_TODO_PATH).ok()) return 10;
  harness::CallContext context;
  // A recognisable handle, so an action sent to it instead of the table's context fails the
  // comparison below.
  context.runtime_handle = 0x5151;
  auto added = host.call_tool("todo", json::Value{{"action", "add"}, {"text", "a"}}, context);
  if (!added.ok() || added->status != 1) return 11;
  if (host.run_command("todos", "").value().result != 0) return 12;
  if (host.send_event(10) != std::vector<uint32_t>{0}) return 13;
  const auto actions = host.actions();
  // The add reads the branch and appends, the command reads once and the event restores once: 2 +
  // 1 + 1 = 4.
  if (actions.size() != 4) return 14;
  for (const auto& action : actions) {
    if (action.ctx != host.runtime_ctx()) return 15;
  }
  return host.breaches().empty() ? 0 : 16;
}

TEST(TodoRegistrationDeathTest, ActionsUseTheTablesContext) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(actions_use_table_context()), ::testing::ExitedWithCode(0), "");
}

class TodoProtocol : public TodoTest {};

TEST_F(TodoProtocol, CallsShapedByTheSchemaWork) {
  auto schema = json::parse(host_->registrations()[3].parameters);
  ASSERT_TRUE(schema.ok());
  // The order matters: the add creates item 0, which the update and the toggle then need, and
  // clear comes last.
  const json::Value calls[] = {
      {{"action", "add"}, {"text", "Write the tests"}},
      {{"action", "update"}, {"id", 0}, {"status", "in_progress"}},
      {{"action", "toggle"}, {"id", 0}},
      {{"action", "list"}, {"includeDone", true}},
      {{"action", "clear"}},
  };
  for (const json::Value& arguments : calls) {
    ASSERT_EQ(harness::testing::schema_mismatch(*schema, arguments), "") << json::write(arguments);
    ToolReply call_result = call(arguments);
    EXPECT_EQ(call_result.status, 1u) << json::write(arguments) << ": " << call_result.text;
    // Status 1 alone proves too little, since an action such as a toggle of an unknown id also
    // completes, with its error in the details.
    EXPECT_FALSE(call_result.details.contains("error")) << call_result.text;
  }
  // What the schema refuses, the tool refuses too: a failed call, or an
  // error in the result's details.
  for (const json::Value& refused :
       {json::Value{{"action", "add"}}, json::Value{{"action", "update"}, {"id", 0}}}) {
    EXPECT_NE(harness::testing::schema_mismatch(*schema, refused), "") << json::write(refused);
    ToolReply call_result = call(refused);
    // Both forms occur: an add without text completes with an error, an update without a status
    // fails the call.
    EXPECT_TRUE(call_result.status == 2 || call_result.details.contains("error"))
        << json::write(refused) << ": " << call_result.text;
  }
}

TEST_F(TodoProtocol, PollTextsAroundTheWork) {
  auto poll_raw = [&](uint64_t token) {
    // EXPECT is used because ASSERT returns without a value, which a lambda returning an outcome
    // cannot do.
    auto polled = host_->poll("todo", token);
    EXPECT_TRUE(polled.ok());
    return polled.ok() ? *polled : harness::PollOutcome{};
  };
  EXPECT_EQ(poll_raw(0).text, "null todo handle");
  EXPECT_EQ(poll_raw(987654).text, "invalid or destroyed tool handle");

  auto token = host_->start("todo", "{}");
  ASSERT_TRUE(token.ok());
  // The first poll completes the call; a later one gets a fixed error until the release makes the
  // token unknown.
  EXPECT_EQ(poll_raw(*token).status, 1u);
  auto again = poll_raw(*token);
  EXPECT_EQ(again.status, 2u);
  EXPECT_EQ(again.text, "todo polled after completion");
  ASSERT_TRUE(host_->release("todo", *token).ok());
  EXPECT_EQ(poll_raw(*token).text, "invalid or destroyed tool handle");

  // A failed first poll completes the call too.
  token = host_->start("todo", R"({"action":"List"})");
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(poll_raw(*token).text, "action must be one of: list, add, update, toggle, clear");
  EXPECT_EQ(poll_raw(*token).text, "todo polled after completion");
  ASSERT_TRUE(host_->release("todo", *token).ok());

  token = host_->start("todo", R"({"action":"add","text":"x"})");
  ASSERT_TRUE(token.ok());
  // Cancelled before the first poll, so the add never runs. The same text comes back on both
  // polls, not the one for polling after completion, and no entry is appended.
  ASSERT_TRUE(host_->cancel("todo", *token).ok());
  for (int i = 0; i < 2; ++i) {
    auto cancelled = poll_raw(*token);
    EXPECT_EQ(cancelled.status, 2u);
    EXPECT_EQ(cancelled.text, "todo cancelled");
  }
  ASSERT_TRUE(host_->release("todo", *token).ok());
  EXPECT_EQ(appends(), 0u);
}

TEST_F(TodoProtocol, CommandNeedsAReplySlotAndIgnoresItsInput) {
  // The last argument withholds the reply slot, which the command answers with 1.
  auto without = host_->run_command("todos", "", false);
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(without->result, 1u);
  EXPECT_FALSE(without->reply_written);

  auto raw = host_->run_command_raw("todos", "not json at all");
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->result, 0u);
  EXPECT_EQ(raw->reply, R"({"kind":"message","text":"No todos"})");
}

}  // namespace
}  // namespace qel::todo::testing
