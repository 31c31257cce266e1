// Reading stored goal state: the same text reads the same from a session
// entry and from the project file, and anything malformed reads as the
// empty state.
#include "goal_fixture.hpp"

namespace qel::goal::testing {
namespace {

// What a load produced, as the list action shows it: the active goal's
// fields (or null) and the archived titles.
struct Seen {
  Value active;
  std::vector<std::string> archived;
  // Compares the whole active goal and the archived titles in order, so a missing or extra field
  // also fails a case.
  bool operator==(const Seen&) const = default;
};
// Lets the test library print both sides of a failed comparison as JSON and titles.
std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  out << json::write(seen.active) << " archived:";
  for (const auto& title : seen.archived) out << " [" << title << "]";
  return out;
}

// The result for a missing, malformed or truly empty state alike; a load does not report which of
// them it met.
const Seen kEmpty{Value(), {}};

// Builds the goal as the list action returns it. All eight keys are present even when the stored
// text left some out: absent budgets show as null and an absent turn count as zero. The budgets
// are passed as values so that null can be given.
Value details(const std::string& title, const std::string& status, const std::string& notes,
              uint32_t turns, Value max_turns, Value deadline, int64_t started, int64_t updated) {
  Value goal = Value::object();
  goal["title"] = title;
  goal["status"] = status;
  goal["notes"] = notes;
  goal["turnsUsed"] = turns;
  goal["maxTurns"] = std::move(max_turns);
  goal["deadlineMs"] = std::move(deadline);
  goal["startedAt"] = started;
  goal["updatedAt"] = updated;
  return goal;
}

// One stored text and the state it must read as, used by both the session test and the file test.
struct ReadCase {
  const char* what;
  std::string text;
  Seen expected;
  bool file_only = false;  // a repeated key, which only a text can carry
};

// The five numbers differ from one another, so a reader that swapped two fields would give a
// visible mismatch.
const std::string kFull =
    R"({"title":"T","status":"active","notes":"n","startedAt":1,"updatedAt":2,"turnsUsed":3,"maxTurns":4,"deadlineMs":5})";

std::vector<ReadCase> read_cases() {
  // The arguments follow the order of details, not of the text: turns 3, limit 4, deadline 5, then
  // started 1 and updated 2.
  const Value full = details("T", "active", "n", 3, 4, 5, 1, 2);
  // The same goal with the three optional fields missing: turns fall back to 0, both budgets to
  // null.
  const Value bare = details("T", "active", "n", 0, Value(), Value(), 1, 2);
  // The result ends in "[]}". The case about an archived goal without notes relies on this:
  // replacing two characters from size minus 3 swaps the empty array and keeps the closing brace.
  auto with_active = [](const std::string& goal) {
    return R"({"active":)" + goal + R"(,"archived":[]})";
  };
  // Title, status, notes and both timestamps are required, and so is the archive. A goal array
  // lists the eight fields in the order of kFull and may stop after the fifth, so four or nine
  // elements are refused. Null is accepted for the two budgets but not for the turn count, which
  // must fit 32 bits: 4294967295 reads, 4294967296 does not. Integers written as 1.0 or 1e3 are
  // refused. One bad goal, even an archived one, empties the whole state, while an unknown key is
  // ignored.
  return {
      {"writer's form", with_active(kFull), {full, {}}},
      {"writer's form, nothing active",
       R"({"active":null,"archived":[)" + kFull + "]}",
       {Value(), {"T"}}},
      {"snake-case aliases",
       with_active(
           R"({"title":"T","status":"active","notes":"n","started_at":1,"updated_at":2,"turns_used":3,"max_turns":4,"deadline_ms":5})"),
       {full, {}}},
      {"defaults",
       with_active(R"({"title":"T","status":"active","notes":"n","startedAt":1,"updatedAt":2})"),
       {bare, {}}},
      {"escaped key still matches",
       with_active(
           R"({"titl\u0065":"T","status":"active","notes":"n","startedAt":1,"updatedAt":2})"),
       {bare, {}}},
      {"null budgets",
       with_active(
           R"({"title":"T","status":"active","notes":"n","startedAt":1,"updatedAt":2,"maxTurns":null,"deadlineMs":null})"),
       {bare, {}}},
      {"any status text, negative deadline, largest count",
       with_active(
           R"({"title":"T","status":"","notes":"n","startedAt":1,"updatedAt":2,"turnsUsed":4294967295,"deadlineMs":-5})"),
       {details("T", "", "n", 4294967295u, Value(), -5, 1, 2), {}}},
      {"unknown keys ignored",
       R"({"x":{"a":1},"archived":[],"Active":)" + kFull + R"(,"active":null})", kEmpty},
      {"only archived", R"({"archived":[]})", kEmpty},
      {"array forms", R"([[ "T","active","n",1,2 ], []])", {bare, {}}},
      {"full goal array", R"([["T","active","n",1,2,3,4,5],[]])", {full, {}}},
      {"goal array with null budgets",
       R"([["T","active","n",1,2,0,null,null],[]])",
       {details("T", "active", "n", 0, Value(), Value(), 1, 2), {}}},
      {"whitespace around", " \n\t" + with_active(kFull) + "\r\n ", {full, {}}},
      // Rejections: the whole state reads as empty.
      {"missing archived", R"({"active":null})", kEmpty},
      {"empty object", "{}", kEmpty},
      {"archived null", R"({"active":null,"archived":null})", kEmpty},
      {"archived holds null", R"({"active":null,"archived":[null]})", kEmpty},
      {"archived goal without notes",
       with_active(kFull).replace(
           with_active(kFull).size() - 3, 2,
           R"([{"title":"A","status":"complete","startedAt":1,"updatedAt":2}])"),
       kEmpty},
      {"missing notes",
       with_active(R"({"title":"T","status":"active","startedAt":1,"updatedAt":2})"), kEmpty},
      {"key and alias",
       with_active(
           R"({"title":"T","status":"active","notes":"n","startedAt":1,"started_at":1,"updatedAt":2})"),
       kEmpty},
      {"turnsUsed null",
       with_active(
           R"({"title":"T","status":"active","notes":"n","startedAt":1,"updatedAt":2,"turnsUsed":null})"),
       kEmpty},
      {"turnsUsed negative",
       with_active(
           R"({"title":"T","status":"active","notes":"n","startedAt":1,"updatedAt":2,"turnsUsed":-1})"),
       kEmpty},
      {"turnsUsed beyond 32 bits",
       with_active(
           R"({"title":"T","status":"active","notes":"n","startedAt":1,"updatedAt":2,"turnsUsed":4294967296})"),
       kEmpty},
      {"startedAt a float",
       with_active(R"({"title":"T","status":"active","notes":"n","startedAt":1.0,"updatedAt":2})"),
       kEmpty},
      {"startedAt an exponent",
       with_active(R"({"title":"T","status":"active","notes":"n","startedAt":1e3,"updatedAt":2})"),
       kEmpty},
      {"startedAt digits in a string",
       with_active(R"({"title":"T","status":"active","notes":"n","startedAt":"1","updatedAt":2})"),
       kEmpty},
      {"title null",
       with_active(R"({"title":null,"status":"active","notes":"n","startedAt":1,"updatedAt":2})"),
       kEmpty},
      {"goal array of four", R"([["T","active","n",1],[]])", kEmpty},
      {"goal array of nine", R"([["T","active","n",1,2,0,null,null,0],[]])", kEmpty},
      {"null turnsUsed in goal array", R"([["T","active","n",1,2,null],[]])", kEmpty},
      {"goals array of three", R"([null,[],[]])", kEmpty},
      {"goals array of one", R"([null])", kEmpty},
      {"a string", R"("goals")", kEmpty},
      {"active twice", R"({"active":null,"active":null,"archived":[]})", kEmpty, true},
      {"archived twice", R"({"archived":[],"archived":[]})", kEmpty, true},
      {"title twice",
       with_active(
           R"({"title":"T","title":"U","status":"active","notes":"n","startedAt":1,"updatedAt":2})"),
       kEmpty, true},
      {"empty file", "", kEmpty, true},
      {"whitespace only", " \n ", kEmpty, true},
      {"byte-order mark", "\xEF\xBB\xBF" + with_active(kFull), kEmpty, true},
      {"text after the value", with_active(kFull) + " x", kEmpty, true},
      {"trailing comma", R"({"archived":[],})", kEmpty, true},
  };
}

// Reads a state back through the public list action: the active goal comes from the details, the
// archived titles from the displayed text.
Seen seen_by_list(GoalTest& test) {
  ToolReply listed = test.tool(Value{{"action", "list"}});
  // A malformed state must still list successfully. This is an EXPECT because an ASSERT cannot be
  // used in a function that returns a value.
  EXPECT_EQ(listed.status, 1u) << listed.text;
  Seen seen{listed.details["goal"], {}};
  const std::string marker = "### Archived\n";
  auto at = listed.content.find(marker);
  // The heading is missing when nothing is archived, which leaves the title list empty.
  if (at == std::string::npos) return seen;
  std::stringstream lines(listed.content.substr(at + marker.size()));
  for (std::string line; std::getline(lines, line);) {
    // Four characters go in front and two behind, so "- ~~T~~" has 7 characters and yields 1 from
    // position 4. The lines after the heading must all have this form, since substr throws when
    // the start lies beyond the end.
    seen.archived.push_back(line.substr(4, line.size() - 6));  // "- ~~" title "~~"
  }
  return seen;
}

class GoalBranchRecords : public GoalTest {};

TEST_F(GoalBranchRecords, ReadsTheNewestEntryLikeTheFile) {
  for (const ReadCase& c : read_cases()) {
    // A session entry carries a value that is already parsed, so cases about raw text, such as a
    // byte-order mark or words after the value, are left to the file test.
    if (c.file_only) continue;
    auto data = json::parse(c.text);
    ASSERT_TRUE(data.ok()) << c.what;
    // Each seed becomes the newest entry and decides alone, so earlier cases need no clearing.
    seed(*data);
    EXPECT_EQ(seen_by_list(*this), c.expected) << c.what;
  }
}

class GoalFileRecords : public GoalFileTest {};

// Runs the whole table, raw-text cases included.
TEST_F(GoalFileRecords, ReadsTheProjectFileLikeAnEntry) {
  for (const ReadCase& c : read_cases()) {
    // Overwriting the file is enough between cases, because each list call reads it again.
    write_goals_file(c.text);
    EXPECT_EQ(seen_by_list(*this), c.expected) << c.what;
  }
}

TEST_F(GoalFileRecords, MissingOrUnreadableFileIsEmpty) {
  // Nothing has been written yet, so this is the state of a project that never had a goal.
  EXPECT_EQ(seen_by_list(*this), kEmpty);
  std::filesystem::create_directories(goals_file());  // a directory at the file's name
  // The name now exists but cannot be read as a file; the list still succeeds and shows nothing.
  EXPECT_EQ(seen_by_list(*this), kEmpty);
}

}  // namespace
}  // namespace qel::goal::testing
