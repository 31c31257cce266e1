// Loading and storing the state: the branch reply's checks, which entry
// decides, the unsaved-state slot between a change and its flush, and the
// project file road.
#include <sys/stat.h>

#include "goal_fixture.hpp"

namespace qel::goal::testing {
namespace {

// Covers both ways the goal state is kept: as goal-state entries in the host's session branch, and
// as a goals.json file in the project directory. On the session road a change is parked in memory,
// later loads read the parked copy, and the turn's end appends it before the counted turn and the
// notice. On the file road a change is written at once through a temporary file and a rename. The
// tests steer host replies with script_ or prepare the directory beforehand, then check error
// texts, stored bytes and the order of requests.
class GoalPersistence : public GoalTest {};

TEST_F(GoalPersistence, BranchReplyFailures) {
  struct Case {
    const char* what;
    harness::ActionReply reply;
    std::string expected;
  };
  // A failing status passes the reply text on as the error, and an empty text falls back to a
  // message naming the action. A blank but successful reply counts as null, so it fails the
  // filtered check and not the JSON parse. The string "true" does not pass for the boolean.
  const Case cases[] = {
      {"not filtered",
       {0, R"({"filtered":false,"entries":[]})"},
       "GetSessionBranch must confirm filtered: true"},
      {"filtered a string",
       {0, R"({"filtered":"true","entries":[]})"},
       "GetSessionBranch must confirm filtered: true"},
      {"blank reply reads as null", {0, " \n "}, "GetSessionBranch must confirm filtered: true"},
      {"no entries",
       {0, R"({"filtered":true})"},
       "GetSessionBranch returned no valid entries array"},
      {"entries an object",
       {0, R"({"filtered":true,"entries":{}})"},
       "GetSessionBranch returned no valid entries array"},
      {"failed without text", {1, "", true}, "runtime action GetSessionBranch failed"},
      {"failed with text", {1, "busy"}, "busy"},
      {"not JSON", {0, "{oops"}, "invalid runtime response: "},
  };
  for (const Case& c : cases) {
    // Only the branch load is answered from the case; other actions get no scripted reply.
    script_ = [&](uint32_t action, const std::string&) -> std::optional<harness::ActionReply> {
      if (action == kGetSessionBranch) return c.reply;
      return std::nullopt;
    };
    const std::string text = error_text(Value{{"action", "show"}});
    // Only the start is compared, because the JSON error goes on with details from the parser.
    EXPECT_EQ(text.rfind(c.expected, 0), 0u) << c.what << ": " << text;
    // The command must report the same failure as the tool, with a warning sign in front.
    // Comparing with the tool's whole text covers the parser's details as well.
    EXPECT_EQ(command(""), "⚠️ " + text) << c.what;
  }
  script_ = nullptr;
  // Even a load that fails must have asked the host to filter the branch by goal-state entries.
  const auto requests = new_actions();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].request, R"({"customTypes":["goal-state"]})");
}

TEST_F(GoalPersistence, TheNewestQualifyingEntryDecides) {
  const Value a = goals_json(goal_json("A"));
  const Value b = goals_json(goal_json("B"));
  // Names the goal a load settles on, with "none" standing for an empty state.
  auto active_title = [&] {
    ToolReply call = tool(Value{{"action", "show"}});
    return call.details["goal"].is_null() ? std::string("none")
                                          : call.details["goal"]["title"].get<std::string>();
  };
  struct Case {
    const char* what;
    Value entries;
    std::string expected;
  };
  // A null type or custom type leaves its key out of the entry. Data is optional so that a missing
  // key can be told apart from a stored value such as 5.
  auto entry = [](Value type, Value custom, std::optional<Value> data) {
    Value e = Value::object();
    if (!type.is_null()) e["type"] = std::move(type);
    if (!custom.is_null()) e["customType"] = std::move(custom);
    if (data) e["data"] = std::move(*data);
    return e;
  };
  // Entries run from oldest to newest. The last one with type custom, customType goal-state and a
  // data key decides, even when its data is invalid: after A, an entry holding 5 gives no goal. An
  // entry with no data key does not qualify, so the search goes back to A.
  const Case cases[] = {
      {"newest goal-state, other types after it",
       Value::array({entry("custom", "goal-state", a), entry("custom", "goal-state", b),
                     entry("custom", "todo-state", a)}),
       "B"},
      {"newest invalid: empty, older not consulted",
       Value::array({entry("custom", "goal-state", a), entry("custom", "goal-state", Value(5))}),
       "none"},
      {"entry without data skipped",
       Value::array(
           {entry("custom", "goal-state", a), entry("custom", "goal-state", std::nullopt)}),
       "A"},
      {"non-objects, missing or other type skipped",
       Value::array({entry("custom", "goal-state", a), Value(3), entry(Value(), "goal-state", b),
                     entry("message", "goal-state", b), entry("custom", Value(), b)}),
       "A"},
      {"no entries", Value::array(), "none"},
  };
  for (const Case& c : cases) {
    // The reply says filtered is true although the list may hold foreign entries, so the plug-in
    // has to check type and customType itself.
    const std::string reply = json::write(Value{{"filtered", true}, {"entries", c.entries}});
    script_ = [&](uint32_t action, const std::string&) -> std::optional<harness::ActionReply> {
      if (action == kGetSessionBranch) return harness::ActionReply{0, reply};
      return std::nullopt;
    };
    EXPECT_EQ(active_title(), c.expected) << c.what;
  }
}

TEST_F(GoalPersistence, ChangesWaitInTheSlotUntilTheTurnEnds) {
  seed(goals_json(goal_json("Old", "active", "old notes")));
  ASSERT_EQ(tool(Value{{"action", "update"}, {"notes", "new notes"}}).status, 1u);
  // The tool call by itself appends nothing; the change lives only in the slot until a flush.
  EXPECT_TRUE(appends().empty());
  // The branch still holds the old entry; a load sees the parked change.
  EXPECT_EQ(tool(Value{{"action", "show"}}).details["goal"]["notes"], "new notes");

  turn();
  const auto states = stored_states();
  ASSERT_EQ(states.size(), 2u);  // the parked change, then the counted turn
  // The parked change is stored as it was made, still with zero turns. Counting the turn is a
  // separate write after it, so the history shows both steps.
  EXPECT_EQ(states[0]["active"]["notes"], "new notes");
  EXPECT_EQ(states[0]["active"]["turnsUsed"], 0);
  EXPECT_EQ(states[1]["active"]["turnsUsed"], 1);
  // Two state writes still give one message: the notice for the change stands in for the turn's
  // context message.
  EXPECT_EQ(goal_messages().size(), 1u);
}

TEST_F(GoalPersistence, AFailedWriteKeepsStateAndNoticeForTheNextFlush) {
  ASSERT_EQ(tool(Value{{"action", "start"}, {"title", "Ship"}}).status, 1u);
  // Every append fails, state and message alike, so the turn can save nothing.
  script_ = [](uint32_t action, const std::string&) -> std::optional<harness::ActionReply> {
    if (action == kAppendEntry) return harness::ActionReply{1, "disk full"};
    return std::nullopt;
  };
  turn();
  // The retried write and the counted turn's write were tried; no goal
  // message goes out while the state is unsaved.
  ASSERT_EQ(appends().size(), 2u);
  EXPECT_TRUE(goal_messages().empty());
  // The branch holds no goal at this point, so the title can only come from the slot that the
  // failed writes left in place.
  EXPECT_EQ(tool(Value{{"action", "show"}}).details["goal"]["title"], "Ship");

  script_ = nullptr;
  // Moves the mark so that the requests read below start with the recovery turn and leave out the
  // two failed attempts.
  mark();
  turn();
  const auto requests = appends();
  ASSERT_GE(requests.size(), 2u);
  // The order matters: the saved state goes out first and the message after it, so the
  // conversation does not announce a goal that is not stored.
  EXPECT_EQ(requests[0]["data"]["active"]["title"], "Ship");
  EXPECT_EQ(requests[1]["message"]["content"][0]["text"], "🎯 Active goal: Ship.");
}

TEST_F(GoalPersistence, StoredEntryShape) {
  ASSERT_EQ(tool(Value{{"action", "start"}, {"title", "Ship"}}).status, 1u);
  turn();
  const auto actions = new_actions();
  std::string stored;
  for (const auto& action : actions) {
    if (action.action == kAppendEntry && action.request.find("goal-state") != std::string::npos) {
      stored = action.request;
      // The first match is the parked start with zero turns. The same turn also appends a counted
      // state, which would not fit the expected text.
      break;
    }
  }
  const Value goal = tool(Value{{"action", "show"}}).details["goal"];
  // Only startedAt is read back. The stored entry was written for a goal just started, so its
  // updatedAt has the same value.
  const std::string started = std::to_string(goal["startedAt"].get<int64_t>());
  EXPECT_EQ(
      stored,
      R"({"customType":"goal-state","data":{"active":{"title":"Ship","status":"active","notes":"","startedAt":)" +
          started + R"(,"updatedAt":)" + started +
          R"(,"turnsUsed":0,"maxTurns":null,"deadlineMs":null},"archived":[]}})");
}

// Same state, kept in the project directory: changes can be checked in the file straight after the
// tool call, with no turn in between.
class GoalFileRoad : public GoalFileTest {};

TEST_F(GoalFileRoad, WritesAtOnceInThePrettyForm) {
  ASSERT_FALSE(std::filesystem::exists(dir_ / ".qel"));
  ASSERT_EQ(tool(Value{{"action", "start"}, {"title", "First"}}).status, 1u);
  // Starting a second goal moves the first to the archive with its status still active; only
  // complete would have changed that.
  ASSERT_EQ(tool(Value{{"action", "start"}, {"title", "Second"}, {"maxTurns", 3}}).status, 1u);
  const std::string text = read_goals_file();
  auto goals = json::parse(text);
  ASSERT_TRUE(goals.ok()) << text;
  // The timestamps come from the clock, so they are read from the parsed file and put back into
  // the expected text. A name beginning with "a" picks the active goal, any other the first
  // archived one.
  const auto s = [&](const char* which, const char* key) {
    const Value& goal = which[0] == 'a' ? (*goals)["active"] : (*goals)["archived"][0];
    return std::to_string(goal[key].get<int64_t>());
  };
  EXPECT_EQ(text,
            "{\n  \"active\": {\n    \"title\": \"Second\",\n    \"status\": \"active\",\n"
            "    \"notes\": \"\",\n    \"startedAt\": " +
                s("a", "startedAt") + ",\n    \"updatedAt\": " + s("a", "updatedAt") +
                ",\n    \"turnsUsed\": 0,\n    \"maxTurns\": 3,\n    \"deadlineMs\": null\n"
                "  },\n  \"archived\": [\n    {\n      \"title\": \"First\",\n"
                "      \"status\": \"active\",\n      \"notes\": \"\",\n      \"startedAt\": " +
                s("r", "startedAt") + ",\n      \"updatedAt\": " + s("r", "updatedAt") +
                ",\n      \"turnsUsed\": 0,\n      \"maxTurns\": null,\n"
                "      \"deadlineMs\": null\n    }\n  ]\n}");
  // The write goes through a temporary name in this directory, so finding goals.json alone shows
  // that the rename left nothing behind.
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / ".qel")) {
    EXPECT_EQ(entry.path().filename(), "goals.json");
  }
  // Nothing reaches a host: there is none to reach.
  EXPECT_TRUE(new_actions().empty() || new_actions()[0].action == kSendUserMessage);
}

TEST_F(GoalFileRoad, EmptyArchiveIsWrittenAsBrackets) {
  ASSERT_EQ(tool(Value{{"action", "start"}, {"title", "Only"}}).status, 1u);
  ASSERT_EQ(tool(Value{{"action", "complete"}}).status, 1u);
  ASSERT_EQ(tool(Value{{"action", "start"}, {"title", "Again"}}).status, 1u);
  EXPECT_NE(read_goals_file().find("\"archived\": [\n"), std::string::npos);
  // Deleting the file empties the state, since the next start reads the file again. Fresh
  // therefore finds no older goal to archive.
  std::filesystem::remove(goals_file());
  ASSERT_EQ(tool(Value{{"action", "start"}, {"title", "Fresh"}}).status, 1u);
  EXPECT_NE(read_goals_file().find("\"archived\": []\n}"), std::string::npos) << read_goals_file();
}

TEST_F(GoalFileRoad, APlantedLinkAtTheTemporaryNameIsNotFollowed) {
  std::filesystem::create_directories(dir_ / ".qel");
  const auto victim = dir_ / "victim.txt";
  std::ofstream(victim) << "keep me";
  // The plug-in runs inside the test process, so getpid() gives the suffix its writer uses and the
  // link sits at exactly that name.
  const auto temp = dir_ / ".qel" / ("goals.json.tmp-" + std::to_string(::getpid()));
  std::filesystem::create_symlink(victim, temp);

  ASSERT_EQ(tool(Value{{"action", "start"}, {"title", "Safe"}}).status, 1u);
  std::ifstream in(victim);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Opening the temporary name through the link would have replaced this text with the goals.
  EXPECT_EQ(content, "keep me");
  // symlink_status examines the name itself, so a link left in place would be noticed whatever it
  // points to.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temp)));
  EXPECT_NE(read_goals_file().find("\"Safe\""), std::string::npos);
}

TEST_F(GoalFileRoad, WriteFailuresNameTheirStep) {
  // A file where the directory should be.
  std::ofstream(dir_ / ".qel") << "not a directory";
  EXPECT_EQ(
      error_text(Value{{"action", "start"}, {"title", "X"}}).rfind("create goal directory: ", 0),
      0u);
  // With the blocking file gone, the directory can be created and the next attempt gets as far as
  // the rename.
  std::filesystem::remove(dir_ / ".qel");
  // A directory at the file's name refuses the rename.
  std::filesystem::create_directories(goals_file() / "inside");
  // Reading a directory at the file's name counts as an empty state, so the call is not stopped at
  // the load but at the final step.
  const std::string text = error_text(Value{{"action", "start"}, {"title", "X"}});
  EXPECT_EQ(text.rfind("commit goals: ", 0), 0u) << text;
}

}  // namespace
}  // namespace qel::goal::testing
