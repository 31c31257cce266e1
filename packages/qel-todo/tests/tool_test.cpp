// The five actions, what they render and what they write.
#include <thread>

#include "todo_fixture.hpp"

namespace qel::todo::testing {
namespace {

class TodoTool : public TodoTest {
 protected:
  // a (pending), b (in progress), c (done): ids 0, 1, 2.
  void add_three() {
    // SetUp restored an empty list, so ids are handed out from 0 in the order of these adds.
    for (const char* text : {"a", "b", "c"})
      ASSERT_EQ(call({{"action", "add"}, {"text", text}}).status, 1u);
    // These two updates give the list one item in each status; ids and rendered marks in the tests
    // below rely on it.
    ASSERT_EQ(call({{"action", "update"}, {"id", 1}, {"status", "in_progress"}}).status, 1u);
    ASSERT_EQ(call({{"action", "update"}, {"id", 2}, {"status", "completed"}}).status, 1u);
  }
  // The latest saved state, or an empty JSON value when nothing has been written yet.
  json::Value last_entry_data() {
    json::Value entries = host_->session_entries();
    return entries.empty() ? json::Value() : entries.back()["data"];
  }
};

// Arguments that are no JSON, lack an action or have members of the wrong type fall back to a
// plain list instead of failing. The header still counts the hidden item: "1/3 completed" stands
// above two rows.
TEST_F(TodoTool, ListsWithoutCompletedByDefault) {
  add_three();
  const std::string open = "1/3 completed\n[ ] #0: a\n[\u2022] #1: b";
  // Raw text is needed here because `call` takes a JSON value and could not send the malformed
  // one.
  for (const char* raw : {"not json", "{}", R"({"action":5})", R"({"includeDone":"yes"})"}) {
    ToolReply result = call_raw(raw);
    EXPECT_EQ(result.status, 1u) << raw;
    EXPECT_EQ(result.content, open) << raw;
    EXPECT_EQ(result.details["action"], "list") << raw;
  }
  EXPECT_EQ(ok_text({{"includeDone", true}}), open + "\n[\u2713] #2: c");
}

TEST_F(TodoTool, ListOfAnEmptyOrAllDoneList) {
  ToolReply empty = call(json::Value::object());
  EXPECT_EQ(empty.content, "No todos");
  EXPECT_EQ(json::write(empty.details), R"({"todos":[],"nextId":0,"action":"list"})");

  for (const char* text : {"a", "b"})
    ASSERT_EQ(call({{"action", "add"}, {"text", text}}).status, 1u);
  for (int id : {0, 1}) ASSERT_EQ(call({{"action", "toggle"}, {"id", id}}).status, 1u);
  EXPECT_EQ(ok_text({{"action", "list"}}), "2/2 completed");
}

TEST_F(TodoTool, AddTrimsAndRejectsBlankText) {
  ToolReply added = call({{"action", "add"}, {"text", "  Write tests  "}});
  ASSERT_EQ(added.status, 1u);
  EXPECT_EQ(added.content, "0/1 completed\n[ ] #0: Write tests");
  // Comparing the whole serialized reply pins the member order too. The details are the stored
  // state plus the action's name.
  EXPECT_EQ(
      added.text,
      R"({"content":[{"type":"text","text":"0/1 completed\n[ ] #0: Write tests"}],"details":{"todos":[{"id":0,"text":"Write tests","done":false,"status":"pending"}],"nextId":1,"action":"add"}})");
  // The stored entry carries a "type" member that the append request below does not have; the data
  // in both is the same.
  EXPECT_EQ(
      json::write(host_->session_entries().back()),
      R"({"type":"custom","customType":"todo-state","data":{"todos":[{"id":0,"text":"Write tests","done":false,"status":"pending"}],"nextId":1}})");
  ASSERT_EQ(new_actions().back().action, kAppendEntry);
  EXPECT_EQ(
      new_actions().back().request,
      R"({"customType":"todo-state","data":{"todos":[{"id":0,"text":"Write tests","done":false,"status":"pending"}],"nextId":1}})");

  // Spaces only, no text, a number, and the Unicode spaces U+3000 and U+00A0, which trimming must
  // treat as blank just like ASCII ones.
  for (const json::Value& blank :
       {json::Value{{"action", "add"}, {"text", "   "}}, json::Value{{"action", "add"}},
        json::Value{{"action", "add"}, {"text", 7}},
        json::Value{{"action", "add"}, {"text", "\u3000\u00a0"}}}) {
    // A blank text is a completed call with an error in its details, unlike the status 2 of the
    // argument failures tested further down.
    ToolReply rejected = call(blank);
    EXPECT_EQ(rejected.status, 1u);
    EXPECT_EQ(rejected.content, "Error: text required for add");
    EXPECT_EQ(rejected.details["error"], "text required");
    // Still 1 after the one good add: a rejected add uses up no id.
    EXPECT_EQ(rejected.details["nextId"], 1u);
  }
  EXPECT_EQ(appends(), 1u);
}

TEST_F(TodoTool, UpdateAndToggleSetTheFlags) {
  add_three();
  // Taken after the setup, so that only the writes of the calls below are counted.
  const size_t written = appends();
  // Already in progress: nothing written, still rendered.
  EXPECT_EQ(ok_text({{"action", "update"}, {"id", 1}, {"status", "in_progress"}}),
            "1/3 completed\n[ ] #0: a\n[\u2022] #1: b\n[\u2713] #2: c");
  EXPECT_EQ(appends(), written);

  // Toggle turns on done or not done: an item in progress becomes completed, and a completed one
  // goes back to pending, not to its earlier status. These replies also show completed items,
  // which the default list hides.
  EXPECT_EQ(ok_text({{"action", "toggle"}, {"id", 1}}),
            "2/3 completed\n[ ] #0: a\n[\u2713] #1: b\n[\u2713] #2: c");
  EXPECT_EQ(ok_text({{"action", "toggle"}, {"id", 2}}),
            "1/3 completed\n[ ] #0: a\n[\u2713] #1: b\n[ ] #2: c");
  EXPECT_EQ(ok_text({{"action", "update"}, {"id", 1}, {"status", "pending"}}),
            "0/3 completed\n[ ] #0: a\n[ ] #1: b\n[ ] #2: c");
  // Two toggles and one real update; the repeated update at the top added nothing.
  EXPECT_EQ(appends(), written + 3);
  EXPECT_EQ(last_entry_data()["todos"][1]["status"], "pending");
}

// Action names are case sensitive, so "List" is refused although a non-string action falls back to
// list. An id that is negative, fractional or a string gets the same message as a missing one, and
// a status of the wrong type counts as missing while an unknown word has its own message.
TEST_F(TodoTool, ArgumentFailures) {
  add_three();
  struct Case {
    json::Value arguments;
    const char* error;
  };
  const Case cases[] = {
      {{{"action", "List"}}, "action must be one of: list, add, update, toggle, clear"},
      {{{"action", "update"}, {"status", "completed"}}, "id required for update"},
      {{{"action", "update"}, {"id", -1}, {"status", "completed"}}, "id required for update"},
      {{{"action", "update"}, {"id", 1.5}, {"status", "completed"}}, "id required for update"},
      {{{"action", "update"}, {"id", "3"}, {"status", "completed"}}, "id required for update"},
      {{{"action", "update"}, {"id", 0}}, "status required for update"},
      {{{"action", "update"}, {"id", 0}, {"status", 1}}, "status required for update"},
      {{{"action", "update"}, {"id", 0}, {"status", "done"}},
       "status must be pending, in_progress, or completed"},
      {{{"action", "toggle"}}, "id required for toggle"},
      {{{"action", "toggle"}, {"id", -1}}, "id required for toggle"},
      {{{"action", "toggle"}, {"id", 1.5}}, "id required for toggle"},
      {{{"action", "toggle"}, {"id", "3"}}, "id required for toggle"},
  };
  const size_t written = appends();
  for (const Case& c : cases) EXPECT_EQ(error_text(c.arguments), c.error) << c.arguments.dump();
  // Arguments are refused before anything is saved, so the whole table leaves the count unchanged.
  EXPECT_EQ(appends(), written);
}

TEST_F(TodoTool, UnknownIdsCompleteWithAnError) {
  add_three();
  const size_t written = appends();
  // This is 2 to the power 32. Cut to 32 bits it would become 0 and hit item "a", so the not-found
  // reply proves that ids keep their full width.
  const uint64_t big = 4294967296u;
  for (const json::Value& arguments :
       {json::Value{{"action", "toggle"}, {"id", big}},
        json::Value{{"action", "update"}, {"id", big}, {"status", "completed"}}}) {
    ToolReply result = call(arguments);
    EXPECT_EQ(result.status, 1u);
    EXPECT_EQ(result.content,
              "Todo #4294967296 not found; call `todo` with action `list` and use the returned "
              "zero-based id");
    EXPECT_EQ(result.details["error"], "todo not found");
    // Even with an error the details carry the complete list, so the caller can pick a valid id
    // from it.
    EXPECT_EQ(result.details["todos"].size(), 3u);
  }
  EXPECT_EQ(appends(), written);

  // An id past the schema's maximum is still looked up.
  add_branch_entry(json::Value{{"todos", {{{"id", big}, {"text", "far"}}}}});
  // The planted item has neither a status nor a nextId, yet it loads and counts as pending, since
  // one toggle completes it.
  EXPECT_EQ(ok_text({{"action", "toggle"}, {"id", big}}),
            "1/1 completed\n[\u2713] #4294967296: far");
}

// Whether clear writes depends on the id counter as well as the items: an empty list with nextId 0
// is already clear, while an empty list with nextId 5 still has something to reset.
TEST_F(TodoTool, ClearResetsIdsAndWritesOnlyAChange) {
  EXPECT_EQ(ok_text({{"action", "clear"}}), "No todos");
  EXPECT_EQ(appends(), 0u);

  add_branch_entry(json::Value{{"todos", json::Value::array()}, {"nextId", 5}});
  EXPECT_EQ(ok_text({{"action", "clear"}}), "No todos");
  // The planted entry is not counted, as it goes straight into the session without a runtime
  // action; the one append is the clear's.
  EXPECT_EQ(appends(), 1u);
  EXPECT_EQ(json::write(last_entry_data()), R"({"todos":[],"nextId":0})");
  EXPECT_EQ(ok_text({{"action", "add"}, {"text", "again"}}), "0/1 completed\n[ ] #0: again");
}

// The counter saturates instead of wrapping to 0: the add receives the largest id, and nextId
// stays at that same value.
TEST_F(TodoTool, NextIdStaysAtTheLargestValue) {
  add_branch_entry(json::Value{{"todos", json::Value::array()}, {"nextId", UINT64_MAX}});
  ToolReply added = call({{"action", "add"}, {"text", "last"}});
  ASSERT_EQ(added.status, 1u);
  EXPECT_EQ(added.details["nextId"], UINT64_MAX);
  EXPECT_EQ(added.details["todos"][0]["id"], UINT64_MAX);
}

// Unlike the tool's default list, the command includes completed items.
TEST_F(TodoTool, CommandShowsEveryItem) {
  add_three();
  EXPECT_EQ(todos().reply,
            json::write(
                json::Value{{"kind", "message"},
                            {"text", "1/3 completed\n[ ] #0: a\n[\u2022] #1: b\n[\u2713] #2: c"}}));
}

// Tool calls, commands and events from several host threads at once: each
// operation runs whole, so every add lands and ids stay unique.
TEST_F(TodoTool, ConcurrentOperationsNeverInterleave) {
  // All three threads run this many rounds, so adds overlap with reads and restores throughout.
  constexpr int kAdds = 40;
  std::thread tool([&] {
    for (int i = 0; i < kAdds; ++i) {
      auto outcome = host_->call_tool("todo", {{"action", "add"}, {"text", std::to_string(i)}});
      EXPECT_TRUE(outcome.ok() && outcome->status == 1);
    }
  });
  std::thread command([&] {
    for (int i = 0; i < kAdds; ++i) {
      auto outcome = host_->run_command("todos", "");
      EXPECT_TRUE(outcome.ok() && outcome->result == 0);
    }
  });
  // Odd rounds send event 2, which restores from the branch, and even rounds send event 10. A
  // restore that slipped between an add's read and its write could bring back an older list and
  // lose the add.
  std::thread events([&] {
    for (int i = 0; i < kAdds; ++i)
      EXPECT_EQ(host_->send_event(i % 2 ? 2 : 10), std::vector<uint32_t>{0});
  });
  // The threads use this frame by reference, and the checks below need the final state, so all
  // must have ended first.
  tool.join();
  command.join();
  events.join();

  ToolReply listed = call({{"action", "list"}});
  ASSERT_EQ(listed.status, 1u);
  ASSERT_EQ(listed.details["todos"].size(), static_cast<size_t>(kAdds));
  // One thread does all the adding, so position and id must match exactly; a gap or a repeat means
  // a lost or doubled add.
  for (int i = 0; i < kAdds; ++i)
    EXPECT_EQ(listed.details["todos"][i]["id"], static_cast<uint64_t>(i));
  EXPECT_EQ(listed.details["nextId"], static_cast<uint64_t>(kAdds));
  // A branch read and its write are never split by another operation's read.
  auto actions = new_actions();
  // Looks at neighbouring pairs in the action log: whatever comes directly before an append has to
  // be a branch read.
  for (size_t i = 0; i + 1 < actions.size(); ++i) {
    if (actions[i + 1].action == kAppendEntry) {
      EXPECT_EQ(actions[i].action, kGetSessionBranch);
    }
  }
}

}  // namespace
}  // namespace qel::todo::testing
