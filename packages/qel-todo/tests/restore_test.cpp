// Reading the list back from the branch, writing it with an acknowledgement,
// and the error that blocks the list until a session event restores it.
#include "todo_fixture.hpp"

namespace qel::todo::testing {
namespace {

// The %s is filled in by with(), not by a printf function.
const char* const kRestore =
    "todo restore failed: %s; explicitly reload the session before retrying";
const char* const kAck =
    "todo append acknowledgement is unknown: %s; explicitly reload the session before retrying";

// The pattern must contain %s: without it find gives npos and replace throws std::out_of_range.
std::string with(const char* pattern, const std::string& inner) {
  std::string text(pattern);
  text.replace(text.find("%s"), 2, inner);
  return text;
}

class TodoRestore : public TodoTest {
 protected:
  // The details of a plain list after restoring the branch.
  json::Value listed() {
    // includeDone affects the text only; the details hold the whole list either way.
    ToolReply result = call({{"action", "list"}, {"includeDone", true}});
    EXPECT_EQ(result.status, 1u) << result.text;
    return result.details;
  }
};

TEST_F(TodoRestore, RequestsTheNewestEntryOnly) {
  listed();
  auto actions = new_actions();
  // A list changes nothing, so the restore is the only action and no append follows.
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].action, kGetSessionBranch);
  // Compared as text, so the order of the members is pinned as well.
  EXPECT_EQ(actions[0].request,
            R"({"customTypes":["todo-state"],"order":"newestFirst","limit":1})");
}

// The cases share one branch, each adding a newer entry. As the restore takes the newest alone,
// earlier cases do not affect later ones.
TEST_F(TodoRestore, ReadsSnapshots) {
  struct Case {
    const char* what;
    const char* data;
    const char* details;  // todos and nextId as read back
  };
  // Together these pin how the next id is derived: id 4 without one gives 5, a string "9" is
  // ignored so id 1 gives 2, and the largest id gives itself. Restored text is not trimmed, and
  // two items with the same id are both kept.
  const Case cases[] = {
      {"next id missing", R"({"todos":[{"id":4,"text":"a"}]})",
       R"({"todos":[{"id":4,"text":"a","done":false,"status":"pending"}],"nextId":5})"},
      {"next id not an integer", R"({"todos":[{"id":1,"text":"a"}],"nextId":"9"})",
       R"({"todos":[{"id":1,"text":"a","done":false,"status":"pending"}],"nextId":2})"},
      {"next id below an id", R"({"todos":[{"id":6,"text":"a"}],"nextId":2})",
       R"({"todos":[{"id":6,"text":"a","done":false,"status":"pending"}],"nextId":7})"},
      {"empty keeps next id", R"({"todos":[],"nextId":7})", R"({"todos":[],"nextId":7})"},
      {"done false wins over completed",
       R"({"todos":[{"id":0,"text":"a","done":false,"status":"completed"}],"nextId":1})",
       R"({"todos":[{"id":0,"text":"a","done":false,"status":"pending"}],"nextId":1})"},
      {"done and in progress count as done",
       R"({"todos":[{"id":0,"text":"a","done":true,"status":"in_progress"}],"nextId":1})",
       R"({"todos":[{"id":0,"text":"a","done":true,"status":"completed"}],"nextId":1})"},
      {"status alone",
       R"({"todos":[{"id":0,"text":" a ","status":"completed"},{"id":0,"text":"b","status":"in_progress"}]})",
       R"({"todos":[{"id":0,"text":" a ","done":true,"status":"completed"},{"id":0,"text":"b","done":false,"status":"in_progress"}],"nextId":1})"},
      {"largest id saturates", R"({"todos":[{"id":18446744073709551615,"text":"a"}]})",
       R"({"todos":[{"id":18446744073709551615,"text":"a","done":false,"status":"pending"}],"nextId":18446744073709551615})"},
  };
  for (const Case& c : cases) {
    add_branch_entry(json::parse(c.data).value());
    json::Value details = listed();
    details.erase("action");
    EXPECT_EQ(json::write(details), c.details) << c.what;
  }
  // A corrected next id stays in memory: listing does not write it back.
  EXPECT_EQ(appends(), 0u);
}

TEST_F(TodoRestore, UnreadableBranchesKeepTheirError) {
  struct Case {
    const char* what;
    harness::ActionReply reply;
    std::string error;
  };
  // Valid by itself, so the case with two of them can fail only on their number.
  const std::string entry = R"({"type":"custom","customType":"todo-state","data":{"todos":[]}})";
  // Blank and empty replies become JSON null and so fail the first check, on filtered. The last
  // two cases have a nonzero status and never reach the branch checks: the host's text is used, or
  // a fixed one if it is empty.
  const Case cases[] = {
      {"no filtered", {0, R"({"entries":[]})"}, "branch response did not confirm filtered: true"},
      {"filtered false",
       {0, R"({"filtered":false,"entries":[]})"},
       "branch response did not confirm filtered: true"},
      {"blank reply", {0, " \n\t"}, "branch response did not confirm filtered: true"},
      {"empty reply", {0, "", true}, "branch response did not confirm filtered: true"},
      {"no entries", {0, R"({"filtered":true})"}, "branch response has no entries array"},
      {"two entries",
       {0, R"({"filtered":true,"entries":[)" + entry + "," + entry + "]}"},
       "branch response exceeded snapshot limit"},
      {"message entry",
       {0, R"({"filtered":true,"entries":[{"type":"message"}]})"},
       "branch response contains an unexpected entry"},
      {"entry not an object",
       {0, R"({"filtered":true,"entries":[3]})"},
       "branch response contains an unexpected entry"},
      {"other custom type",
       {0,
        R"({"filtered":true,"entries":[{"type":"custom","customType":"plan-mode","data":{"todos":[]}}]})"},
       "branch response contains an unexpected entry"},
      {"no data",
       {0, R"({"filtered":true,"entries":[{"type":"custom","customType":"todo-state"}]})"},
       "invalid todo-state snapshot"},
      {"negative id",
       {0,
        R"({"filtered":true,"entries":[{"type":"custom","customType":"todo-state","data":{"todos":[{"id":-1,"text":"a"}]}}]})"},
       "invalid todo-state snapshot"},
      {"fractional id",
       {0,
        R"({"filtered":true,"entries":[{"type":"custom","customType":"todo-state","data":{"todos":[{"id":1.5,"text":"a"}]}}]})"},
       "invalid todo-state snapshot"},
      {"string id",
       {0,
        R"({"filtered":true,"entries":[{"type":"custom","customType":"todo-state","data":{"todos":[{"id":"1","text":"a"}]}}]})"},
       "invalid todo-state snapshot"},
      {"host failure with text", {5, "session gone"}, "session gone"},
      {"host failure without text", {5, ""}, "runtime action failed"},
  };
  for (const Case& c : cases) {
    script_ = [&](uint32_t action, const std::string&) -> std::optional<harness::ActionReply> {
      if (action == kGetSessionBranch) return c.reply;
      return std::nullopt;
    };
    const std::string kept = with(kRestore, c.error);
    EXPECT_EQ(error_text({{"action", "list"}}), kept) << c.what;
    // An event tries the restore again despite the kept error, and reports 1 because the scripted
    // reply is still in place.
    EXPECT_EQ(host_->send_event(2), std::vector<uint32_t>{1}) << c.what;
    script_ = nullptr;
    // With the script gone this restore succeeds and clears the error; otherwise the next case
    // would get this case's text back.
    EXPECT_EQ(host_->send_event(10), std::vector<uint32_t>{0}) << c.what;
  }
}

TEST_F(TodoRestore, NotJsonReplyNamesTheReader) {
  script_ = [](uint32_t action, const std::string&) -> std::optional<harness::ActionReply> {
    if (action == kGetSessionBranch) return harness::ActionReply{0, "{nope"};
    return std::nullopt;
  };
  const std::string text = error_text({{"action", "list"}});
  // Only the start is compared, as the rest is the JSON parser's own message.
  EXPECT_EQ(text.rfind("todo restore failed: invalid runtime response: ", 0), 0u) << text;
}

// An unknown acknowledgement blocks the list without further host calls
// until a session event restores it.
TEST_F(TodoRestore, UnacknowledgedWriteIsKeptUntilAnEvent) {
  struct Case {
    const char* what;
    harness::ActionReply reply;
    std::string reason;  // empty: the reader's message, checked by prefix
  };
  // Each reply has status 0 but lacks a usable entryId, so the append may have happened. An empty
  // reply is read as null and ends in the same reason as an empty object.
  const Case cases[] = {
      {"empty object", {0, "{}"}, "AppendEntry returned no usable entryId"},
      {"blank entryId", {0, R"({"entryId":" \t"})"}, "AppendEntry returned no usable entryId"},
      {"entryId not a string", {0, R"({"entryId":5})"}, "AppendEntry returned no usable entryId"},
      {"null reply", {0, ""}, "AppendEntry returned no usable entryId"},
      {"not JSON", {0, "entry-1?"}, ""},
  };
  for (const Case& c : cases) {
    // Scripts the append alone, so the branch read that comes before it in the same call still
    // succeeds.
    script_ = [&](uint32_t action, const std::string&) -> std::optional<harness::ActionReply> {
      if (action == kAppendEntry) return c.reply;
      return std::nullopt;
    };
    const std::string failed = error_text({{"action", "add"}, {"text", "a"}});
    if (c.reason.empty()) {
      EXPECT_EQ(
          failed.rfind("todo append acknowledgement is unknown: invalid runtime response: ", 0), 0u)
          << failed;
    } else {
      EXPECT_EQ(failed, with(kAck, c.reason)) << c.what;
    }
    // The host answers normally from here on, so the errors that follow can come only from the
    // kept state.
    script_ = nullptr;

    // Counted after the failed add, so the list and the command below must leave it unchanged.
    const size_t before = host_->actions().size();
    EXPECT_EQ(error_text({{"action", "list"}}), failed) << c.what;
    harness::CommandOutcome reply = todos();
    EXPECT_EQ(reply.result, 0u);
    EXPECT_EQ(reply.reply, sdk_reply_error(failed)) << c.what;
    EXPECT_EQ(host_->actions().size(), before) << c.what << ": no host call while kept";

    // The other subscribed event also lifts the block.
    EXPECT_EQ(host_->send_event(2), std::vector<uint32_t>{0});
    // The scripted append stored nothing on the branch, so the restored list is empty and the
    // unacknowledged item is gone.
    EXPECT_EQ(todos().reply, R"({"kind":"message","text":"No todos"})") << c.what;
  }
}

TEST_F(TodoRestore, FailedWriteChangesNothingAndKeepsNothing) {
  // Puts item 0 on the branch, the state that both failed writes must leave intact.
  ASSERT_EQ(call({{"action", "add"}, {"text", "first"}}).status, 1u);
  script_ = [](uint32_t action, const std::string&) -> std::optional<harness::ActionReply> {
    // A nonzero status is a host failure, which is reported once and not kept, unlike an unusable
    // acknowledgement.
    if (action == kAppendEntry) return harness::ActionReply{3, "", true};
    return std::nullopt;
  };
  EXPECT_EQ(error_text({{"action", "add"}, {"text", "second"}}),
            "todo persistence failed: runtime action failed");
  script_ = [](uint32_t action, const std::string&) -> std::optional<harness::ActionReply> {
    if (action == kAppendEntry) return harness::ActionReply{3, "disk full"};
    return std::nullopt;
  };
  // Getting this message rather than the earlier one shows that the first failure was not kept and
  // the second call reached the host.
  EXPECT_EQ(error_text({{"action", "clear"}}), "todo persistence failed: disk full");
  script_ = nullptr;
  // Neither the second item nor the clear took effect, as each worked on a copy that was dropped
  // when the write failed.
  EXPECT_EQ(ok_text({{"action", "list"}}), "0/1 completed\n[ ] #0: first");
  // The one entry is from the first add.
  EXPECT_EQ(host_->session_entries().size(), 1u);
}

}  // namespace
}  // namespace qel::todo::testing
