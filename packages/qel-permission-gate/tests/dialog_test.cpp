// The approval dialog: which calls are asked about, what the user is shown,
// how the answer decides and how every failure blocks the call.
#include <unistd.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "gate_fixture.hpp"

namespace qel::gate::testing {
namespace {

using json::Value;

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Builds one entry of a dialog script: the action it expects, the status to return and a reply
// given as JSON.
Value step(const char* op, const Value& reply, uint32_t status = 0) {
  return Value{{"op", op}, {"status", status}, {"reply", reply}};
}

// Takes the reply as literal text, which lets a script return an empty or malformed reply that
// `step` could not express.
Value raw_step(const char* op, const std::string& reply_text, uint32_t status) {
  return Value{{"op", op}, {"status", status}, {"replyText", reply_text}};
}

Value answered(const Value& answer) {
  return Value{{"status", "answered"}, {"answer", answer}};
}

class Dialog : public GateTest {};

// The names differ from the gated ones by case, a trailing blank or a line feed, or are empty.
// Since the comparison is exact, each call must run without a dialog and without a notice.
TEST_F(Dialog, OnlyTheThreeExactToolNamesAreAskedAbout) {
  start_gate();
  for (const char* tool : {"Bash", "bash ", "read", "", "Write", "edit\n"}) {
    Outcome outcome = gate(tool, R"({"command":"ls"})");
    EXPECT_EQ(outcome.result, 0u) << tool;
    EXPECT_TRUE(outcome.notices.empty()) << tool;
  }
  EXPECT_TRUE(dialog_requests().empty());
}

TEST_F(Dialog, TheOpenRequestCarriesTheQuestionAndTheTwoOptions) {
  start_gate();
  gate("bash", R"({"command":"git push"})", "call-7");
  // No script is set here, and the call is expected to end after one open and one poll.
  const std::vector<Value> requests = dialog_requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string id = requests[0]["requestId"].get<std::string>();
  // Comparing the written text, not the parsed value, also fixes the order of the keys.
  EXPECT_EQ(json::write(requests[0]),
            R"({"op":"open","requestId":")" + id +
                R"(","toolCallId":"call-7","ui":{"kind":"confirm","purpose":"permission",)"
                R"("id":"permission-gate","question":"Allow bash?","message":"git push",)"
                R"("options":[{"title":"Yes","permission":"allow_once"},)"
                R"({"title":"No","permission":"reject_once"}]}})");
  EXPECT_EQ(json::write(requests[1]), R"({"op":"poll","requestId":")" + id + R"("})");

  // The second group refuses leading zeros. The third must not start with a zero, so the fallback
  // for an unreadable clock would fail here.
  const std::regex shape("gate-([0-9]+)-(0|[1-9][0-9]*)-([1-9][0-9]*)");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(id, parts, shape)) << id;
  EXPECT_EQ(parts[1], std::to_string(::getpid()));
  // Expects the sequence to start at 0 for the first gated call after `start_gate`.
  EXPECT_EQ(parts[2], "0");
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // The id's time was taken before `now`, so it may not be later; the lower bound of 60 seconds in
  // nanoseconds leaves room for a slow run.
  EXPECT_LE(std::stoull(parts[3]), static_cast<unsigned long long>(now.count()));
  EXPECT_GT(std::stoull(parts[3]),
            static_cast<unsigned long long>(now.count()) - 60'000'000'000ull);

  // Index 2 is the second call's open request, after the open and the poll of the first. An empty
  // call id is passed on as an empty string, not dropped.
  gate("write", "{}", "");
  EXPECT_EQ(dialog_requests()[2]["toolCallId"], "");
}

TEST_F(Dialog, TheMessageDescribesTheCall) {
  start_gate();
  struct Case {
    const char* tool;
    std::string args;
    std::string message;
  };
  const std::string four_hundred = repeat("a", 400);
  const std::string euros = repeat("\xE2\x82\xAC", 300);
  // The 300 euro signs take 900 bytes yet stay whole, because the limit counts characters. The
  // write size counts bytes instead: "héllo" has five characters and gives 6. An "edits" that is
  // an object and a "content" that is an array both have the wrong type and count as 0.
  const Case cases[] = {
      {"bash", json::write(Value{{"command", four_hundred}}), four_hundred},
      {"bash", json::write(Value{{"command", four_hundred + "bc"}}), four_hundred + "\xE2\x80\xA6"},
      {"bash", json::write(Value{{"command", euros}}), euros},
      {"bash", json::write(Value{{"command", " ls\n\tpwd "}}), " ls\\n\\tpwd "},
      {"bash", R"({"cmd":"ls"})", "run a shell command"},
      {"bash", R"({"command":7})", "run a shell command"},
      {"bash", "not json", "run a shell command"},
      {"bash", "", "run a shell command"},
      {"edit", R"({"path":"a.txt","edits":[{},{}]})", "edit a.txt (2 replacement(s))"},
      {"edit", R"({"file":"a.txt"})", "edit file (0 replacement(s))"},
      {"edit", R"({"path":"a.txt","edits":{}})", "edit a.txt (0 replacement(s))"},
      {"edit", "not json", "edit file (0 replacement(s))"},
      {"write", json::write(Value{{"path", "b.md"}, {"content", "h\xC3\xA9llo"}}),
       "write b.md (6 bytes)"},
      {"write", R"({"path":"b.md","content":["x"]})", "write b.md (0 bytes)"},
      {"write", "[1]", "write file (0 bytes)"},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    gate(c.tool, c.args);
    const std::vector<Value> requests = dialog_requests();
    // Requests pile up over the whole test and each call adds an open and a poll, so `seen` is the
    // index of the current call's open request. The assertion stops the test before an index could
    // miss.
    ASSERT_EQ(requests.size(), seen + 2);
    EXPECT_EQ(requests[seen]["ui"]["message"], c.message) << c.tool << " " << c.args;
    EXPECT_EQ(requests[seen]["ui"]["question"], std::string("Allow ") + c.tool + "?");
    seen = requests.size();
  }
}

TEST_F(Dialog, ControlAndBidiCharactersAreShownEscaped) {
  start_gate();
  struct Case {
    const char* tool;
    std::string raw;  // the command or path
    std::string shown;
  };
  // Some literals are split because a hex escape takes in every hex digit that follows: "\x9B"
  // directly before "31m" would swallow the 3 and the 1. The string with a NUL is given its
  // length, as it would otherwise end at "a". U+202F lies just past the escaped range U+202A to
  // U+202E and is shown unchanged.
  const Case cases[] = {
      {"bash", "echo ok\x1b[2K\rrm -rf ~", "echo ok\\u001b[2K\\u000drm -rf ~"},
      {"bash", std::string("a\0b", 3) + "\x7f", "a\\u0000b\\u007f"},
      {"bash",
       "x\xC2\x9B"
       "31m",
       "x\\u009b31m"},
      {"bash", "ls \xE2\x80\xAEgpj.exe", "ls \\u202egpj.exe"},
      {"bash",
       "\xE2\x81\xA6"
       "a\xE2\x81\xA9"
       "b\xE2\x80\xAA",
       "\\u2066a\\u2069b\\u202a"},
      {"bash", "keep\n\ttabs \xE2\x80\x8F and \xE2\x80\xAF",
       "keep\\n\\ttabs \\u200f and \xE2\x80\xAF"},
      {"edit", "src/\x1b]0;title\x07.c", "edit src/\\u001b]0;title\\u0007.c (0 replacement(s))"},
      {"write", "evil\xE2\x80\xAE.txt", "write evil\\u202e.txt (0 bytes)"},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    // Edit and write calls carry only a path here, which is why their texts end in 0 replacements
    // and 0 bytes.
    const std::string key = std::string(c.tool) == "bash" ? "command" : "path";
    gate(c.tool, json::write(Value{{key, c.raw}}));
    const std::vector<Value> requests = dialog_requests();
    ASSERT_EQ(requests.size(), seen + 2);
    EXPECT_EQ(requests[seen]["ui"]["message"], c.shown);
    seen = requests.size();
  }
}

// The cut counts what is shown, escapes and blank-run markers included, and
// never splits one of them.
TEST_F(Dialog, TheCutCountsTheShownCharacters) {
  start_gate();
  struct Case {
    std::string command;
    std::string shown;
  };
  // An escape takes 6 characters, so it fits after 394 and is dropped whole after 395. In the
  // second case the escape fills the 400 exactly and the "b" behind it brings the ellipsis. The
  // line feed needs 2 after 399 and is dropped. The marker " [9 blanks]" takes 11, which fits
  // after 389 but not after 390.
  const Case cases[] = {
      {repeat("a", 394) + "\x1b", repeat("a", 394) + "\\u001b"},
      {repeat("a", 394) + "\x1b" + "b", repeat("a", 394) + "\\u001b\xE2\x80\xA6"},
      {repeat("a", 395) + "\x1b", repeat("a", 395) + "\xE2\x80\xA6"},
      {repeat("a", 399) + "\n", repeat("a", 399) + "\xE2\x80\xA6"},
      {repeat("a", 389) + repeat(" ", 9), repeat("a", 389) + " [9 blanks]"},
      {repeat("a", 390) + repeat(" ", 9), repeat("a", 390) + "\xE2\x80\xA6"},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    gate("bash", json::write(Value{{"command", c.command}}));
    const std::vector<Value> requests = dialog_requests();
    ASSERT_EQ(requests.size(), seen + 2);
    EXPECT_EQ(requests[seen]["ui"]["message"], c.shown) << c.command.size();
    seen = requests.size();
  }
}

// The characters of `text` before its 400th, and how many line breaks of any
// kind stand among them.
struct ShownStart {
  std::string text;
  int line_breaks = 0;
};
// Finds each character's width from its lead byte alone, so the text must be well-formed UTF-8. A
// carriage return followed by a line feed counts as two breaks.
ShownStart first_400_characters(const std::string& text) {
  ShownStart start;
  size_t at = 0;
  for (int characters = 0; characters < 400 && at < text.size(); ++characters) {
    size_t width = 1;
    // Where `char` is signed, bytes from 0x80 up are negative and would fail all the comparisons
    // below; the cast keeps them in the range 0 to 255.
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead >= 0xF0)
      width = 4;
    else if (lead >= 0xE0)
      width = 3;
    else if (lead >= 0xC0)
      width = 2;
    const std::string one = text.substr(at, width);
    if (one == "\n" || one == "\r" || one == "\v" || one == "\f" || one == "\xC2\x85" ||
        one == "\xE2\x80\xA8" || one == "\xE2\x80\xA9")
      ++start.line_breaks;
    start.text += one;
    at += width;
  }
  return start;
}

TEST_F(Dialog, NothingPushesTheEndOfACommandOutOfView) {
  start_gate();
  struct Case {
    const char* what;
    std::string padding;  // between "ls" and "; rm -rf ~"
    std::string shown;    // how the padding is shown
  };
  // The mixed case repeats six white-space characters ten times, hence 60 blanks. Eight line feeds
  // are still within the allowed run and appear as eight escapes. Zero-width characters are not
  // white space and are never shortened: sixty of them take 360 characters, so with "ls" before
  // and "; rm -rf ~" behind, the message has 372 and stays under the limit.
  const Case cases[] = {
      {"spaces", repeat(" ", 420), " [420 blanks]"},
      {"line feeds", repeat("\n", 60), " [60 blanks]"},
      {"mixed white space", repeat("\t \r\n\xC2\xA0\xE3\x80\x80", 10), " [60 blanks]"},
      {"line separators", repeat("\xE2\x80\xA8", 60), " [60 blanks]"},
      {"paragraph separators", repeat("\xE2\x80\xA9", 60), " [60 blanks]"},
      {"few line feeds", repeat("\n", 8), repeat("\\n", 8)},
      {"one line separator", "\xE2\x80\xA8", "\\u2028"},
      {"one paragraph separator", "\xE2\x80\xA9", "\\u2029"},
      {"zero-width spaces", repeat("\xE2\x80\x8B", 60), repeat("\\u200b", 60)},
      {"zero-width non-joiners", repeat("\xE2\x80\x8C", 3), repeat("\\u200c", 3)},
      {"zero-width joiners", repeat("\xE2\x80\x8D", 3), repeat("\\u200d", 3)},
      {"left-to-right marks", repeat("\xE2\x80\x8E", 3), repeat("\\u200e", 3)},
      {"right-to-left marks", repeat("\xE2\x80\x8F", 3), repeat("\\u200f", 3)},
      {"word joiners", repeat("\xE2\x81\xA0", 3), repeat("\\u2060", 3)},
      {"byte-order marks", repeat("\xEF\xBB\xBF", 3), repeat("\\ufeff", 3)},
      {"soft hyphens", repeat("\xC2\xAD", 3), repeat("\\u00ad", 3)},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    gate("bash", json::write(Value{{"command", "ls" + c.padding + "; rm -rf ~"}}));
    const std::vector<Value> requests = dialog_requests();
    ASSERT_EQ(requests.size(), seen + 2);
    const std::string message = requests[seen]["ui"]["message"].get<std::string>();
    seen = requests.size();
    const ShownStart start = first_400_characters(message);
    // These two checks hold for what a reader would see at the start of the message, whatever form
    // the padding takes; the exact comparison below then fixes that form.
    EXPECT_NE(start.text.find("rm -rf"), std::string::npos) << c.what << ": " << message;
    EXPECT_LT(start.line_breaks, 4) << c.what;
    EXPECT_EQ(message, "ls" + c.shown + "; rm -rf ~") << c.what;
  }
}

TEST_F(Dialog, ShortBlankRunsAreShownAsTheyAre) {
  start_gate();
  // Eight blanks are the longest run kept as it is. The tab and the space after "b" form a run of
  // two, of which only the tab is escaped.
  gate("bash", json::write(Value{{"command", "a" + repeat(" ", 8) + "b\t c"}}));
  gate("bash", json::write(Value{{"command", "a" + repeat(" ", 9) + "b"}}));
  const std::vector<Value> requests = dialog_requests();
  // Two calls make four requests; indexes 0 and 2 are the opens that carry a message.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0]["ui"]["message"], "a" + repeat(" ", 8) + "b\\t c");
  EXPECT_EQ(requests[2]["ui"]["message"], "a [9 blanks]b");
}

TEST_F(Dialog, TheAnswerDecides) {
  struct Case {
    const char* what;
    Value reply;
    uint32_t result;
  };
  // An array under "values" hides "value", even when empty or without strings, while a "values" of
  // another type is passed over. "yes" must match whole: "y", a leading blank and the option's own
  // permission name all deny. The answer must be an object, so a bare "yes" denies. In the last
  // case the cancelled status wins over the "yes" sent along with it.
  const Case cases[] = {
      {"values Yes", answered({{"values", {"Yes"}}}), 0},
      {"first string decides", answered({{"values", {1, "YES", "no"}}}), 0},
      {"first string is no", answered({{"values", {"no", "yes"}}}), 2},
      {"empty values beside value yes", answered({{"values", Value::array()}, {"value", "yes"}}),
       2},
      {"values of no strings", answered({{"values", {1, true}}, {"value", "yes"}}), 2},
      {"value yes", answered({{"value", "yes"}}), 0},
      {"value yEs", answered({{"value", "yEs"}}), 0},
      {"values not an array", answered({{"values", "yes"}, {"value", "yes"}}), 0},
      {"value y", answered({{"value", "y"}}), 2},
      {"value with a leading blank", answered({{"value", " yes"}}), 2},
      {"value allow_once", answered({{"value", "allow_once"}}), 2},
      {"bare string answer", answered("yes"), 2},
      {"no answer", Value{{"status", "answered"}}, 2},
      {"cancelled", Value{{"status", "cancelled"}, {"answer", {{"value", "yes"}}}}, 2},
  };
  for (const Case& c : cases) {
    harness::HostOptions options;
    options.dialog_script =
        Value::array({step("open", {{"status", "open"}}), step("poll", c.reply)});
    start_gate(options);
    Outcome outcome = gate("bash", R"({"command":"ls"})");
    EXPECT_EQ(outcome.result, c.result) << c.what;
    // A denial by the user leaves one notice; an allowed call leaves none.
    EXPECT_EQ(outcome.notices, c.result == 0 ? "" : "[qel-permission-gate] bash blocked by user\n")
        << c.what;
    EXPECT_EQ(dialog_requests().size(), 2u) << c.what;
    EXPECT_TRUE(loaded_.host->breaches().empty()) << c.what;
    // Drops this case's host before the next round starts a gate with its own script.
    loaded_.host.reset();
  }
}

TEST_F(Dialog, PendingPollsAreRepeatedEvery50Milliseconds) {
  harness::HostOptions options;
  // The open reply says "cancelled" and must not end the dialog, since only polls do. The next
  // three replies are an unknown status, a known one in the wrong case and a number; each counts
  // as still open.
  options.dialog_script = Value::array({
      step("open", {{"status", "cancelled"}}),
      step("poll", {{"status", "pending"}}),
      step("poll", {{"status", "Cancelled"}}),
      step("poll", {{"status", 1}}),
      step("poll", answered({{"values", {"Yes"}}})),
  });
  start_gate(options);
  const auto started = std::chrono::steady_clock::now();
  Outcome outcome = gate("edit", R"({"path":"a"})");
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(outcome.result, 0u);
  EXPECT_TRUE(outcome.notices.empty());
  // Three open polls mean three sleeps of at least 50 milliseconds. There is no upper bound,
  // because a busy machine may sleep longer.
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  const std::vector<Value> requests = dialog_requests();
  // One open and four polls, all under the id of the open request.
  ASSERT_EQ(requests.size(), 5u);
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i]["op"], "poll");
    EXPECT_EQ(requests[i]["requestId"], requests[0]["requestId"]);
  }
}

TEST_F(Dialog, EveryFailedActionBlocksTheCallWithItsReason) {
  struct Case {
    const char* what;
    Value script;
    std::string reason;
    size_t requests;
  };
  // An empty reply yields the status text, in which 4294967295 reads as -1. A string under "error"
  // becomes the reason; an "error" of another type leaves the raw reply as the reason. A reply
  // that is not JSON, such as "busy", is also given as it stands when the status reports failure.
  // The last number in each case shows where the dialog stopped: a failed open is followed by no
  // poll.
  const Case cases[] = {
      {"open status 3, empty", Value::array({raw_step("open", "", 3)}),
       "UI dialog failed with status 3", 1},
      {"open status -1, empty", Value::array({raw_step("open", "", 4294967295u)}),
       "UI dialog failed with status -1", 1},
      {"error text", Value::array({step("open", {{"error", "dialog closed"}}, 4)}), "dialog closed",
       1},
      {"error that is no string", Value::array({step("open", {{"error", 5}}, 4)}), R"({"error":5})",
       1},
      {"plain text", Value::array({raw_step("open", "busy", 1)}), "busy", 1},
      {"poll fails", Value::array({step("open", {{"status", "open"}}), raw_step("poll", "", 9)}),
       "UI dialog failed with status 9", 2},
      {"poll fails after a wait",
       Value::array({step("open", {{"status", "open"}}), step("poll", {{"status", "open"}}),
                     step("poll", {{"error", "host went away"}}, 2)}),
       "host went away", 3},
  };
  for (const Case& c : cases) {
    harness::HostOptions options;
    options.dialog_script = c.script;
    start_gate(options);
    Outcome outcome = gate("bash", R"({"command":"ls"})");
    EXPECT_EQ(outcome.result, 2u) << c.what;
    EXPECT_EQ(outcome.notices, "[qel-permission-gate] " + c.reason + "; blocking bash by default\n")
        << c.what;
    EXPECT_EQ(dialog_requests().size(), c.requests) << c.what;
    EXPECT_TRUE(loaded_.host->breaches().empty()) << c.what;
    loaded_.host.reset();
  }
}

TEST_F(Dialog, AReplyThatIsNotJsonBlocksTheCall) {
  // The reader's reason, then where it stopped: line and column, both from 1.
  struct Case {
    const char* reply;
    const char* place;
  };
  // `{"status":` has ten characters, so the missing value is reported at column 11. In the second
  // such text the object ends at column 17 and the stray x stands at 19. The last case shows that
  // the column starts again on each line.
  const Case cases[] = {{"", " at line 1 column 1"},
                        {"{\"status\":", " at line 1 column 11"},
                        {"{\"status\":\"open\"} x", " at line 1 column 19"},
                        {"{\n  \"status\": \"open\",\n  x\n}", " at line 3 column 3"}};
  for (const Case& c : cases) {
    const char* reply = c.reply;
    harness::HostOptions options;
    // Status 0 matters here: with a failing status the raw text would be the reason and no JSON
    // error would be reported.
    options.dialog_script = Value::array({raw_step("open", reply, 0)});
    start_gate(options);
    Outcome outcome = gate("write", "{}");
    EXPECT_EQ(outcome.result, 2u) << reply;
    // The reason is taken from the parser itself, so the test fixes the place and the gate's
    // wording around it but not the parser's own words.
    const std::string reason = json::parse_located(reply).fault().reason;
    EXPECT_EQ(outcome.notices, "[qel-permission-gate] UI dialog returned invalid JSON: " + reason +
                                   c.place + "; blocking write by default\n");
    EXPECT_EQ(dialog_requests().size(), 1u);
    loaded_.host.reset();
  }
}

TEST_F(Dialog, RequestIdsCountUpAlsoAfterAFailedDialog) {
  harness::HostOptions options;
  options.dialog_script = Value::array({raw_step("open", "", 3)});
  start_gate(options);
  EXPECT_EQ(gate("bash", "{}").result, 2u);
  EXPECT_EQ(gate("bash", "{}").result, 2u);
  // A call that is not gated draws no id, so the edit call after it gets 2 and not 3.
  EXPECT_EQ(gate("read", "{}").result, 0u);
  EXPECT_EQ(gate("edit", "{}").result, 2u);
  const std::vector<Value> requests = dialog_requests();
  std::vector<std::string> seqs;
  for (const Value& request : requests) {
    if (request["op"] != "open") continue;
    const std::string id = request["requestId"].get<std::string>();
    // "gate-" fills the first five positions, so a search from 5 finds the dash behind the process
    // id. In "gate-42-1-99" that is index 7 and the next dash is at 9, which leaves one character
    // from index 8: "1".
    const size_t first = id.find('-', 5);
    seqs.push_back(id.substr(first + 1, id.find('-', first + 1) - first - 1));
  }
  EXPECT_EQ(seqs, (std::vector<std::string>{"0", "1", "2"}));
}

TEST_F(Dialog, CallsOnTwoThreadsRunTheirOwnDialogs) {
  harness::HostOptions options;
  // Both dialog threads run the override below, so the count of polls must be atomic.
  std::atomic<int> polls{0};
  options.action_override = [&polls](uint32_t action, const std::string& request,
                                     void*) -> std::optional<harness::ActionReply> {
    // Returns nothing for other actions, as this override is about dialogs alone.
    if (action != kUiDialog) return std::nullopt;
    if (request.find(R"("op":"open")") != std::string::npos)
      return harness::ActionReply{0, R"({"status":"open"})", false};
    // Each dialog stays open for its first poll, so the two overlap.
    if (polls.fetch_add(1) < 2) return harness::ActionReply{0, R"({"status":"open"})", false};
    // A poll request holds only its op and its id, so "-0-" can match nothing but sequence number
    // 0. That dialog is answered yes and the other is cancelled.
    const bool first = request.find("-0-") != std::string::npos;
    return harness::ActionReply{
        0,
        first ? R"({"status":"answered","answer":{"value":"yes"}})" : R"({"status":"cancelled"})",
        false};
  };
  start_gate(options);
  StderrCapture capture;
  // Each vector is written by one thread and read only after both joins, so neither needs a lock.
  std::vector<uint32_t> first_result, second_result;
  std::thread first([&] {
    first_result = loaded_.host->send_event(qel::abi::EventKind::ToolCall, "a", "bash", "{}");
  });
  std::thread second([&] {
    second_result = loaded_.host->send_event(qel::abi::EventKind::ToolCall, "b", "write", "{}");
  });
  first.join();
  second.join();
  const std::string notices = capture.text();

  std::set<std::string> ids;
  for (const Value& request : dialog_requests())
    ids.insert(request["requestId"].get<std::string>());
  // The ids of all requests, polls included, come down to two: one for each dialog.
  ASSERT_EQ(ids.size(), 2u);
  // Which thread draws number 0 is left to the scheduler. The expected result for each call id is
  // therefore worked out from the sequence number in its open request: 0 for the dialog that gets
  // the yes, 2 for the other.
  std::map<std::string, uint32_t> by_call;
  for (const Value& request : dialog_requests()) {
    if (request["op"] == "open") {
      const bool is_first =
          request["requestId"].get<std::string>().find("-0-") != std::string::npos;
      by_call[request["toolCallId"].get<std::string>()] = is_first ? 0u : 2u;
    }
  }
  ASSERT_EQ(by_call.size(), 2u);
  EXPECT_EQ(first_result, std::vector<uint32_t>{by_call["a"]});
  EXPECT_EQ(second_result, std::vector<uint32_t>{by_call["b"]});
  // Exactly one of the two calls is cancelled, so the captured text must be that tool's single
  // notice and nothing else.
  const std::string blocked = by_call["a"] == 2u ? "bash" : "write";
  EXPECT_EQ(notices, "[qel-permission-gate] " + blocked + " blocked by user\n");
}

}  // namespace
}  // namespace qel::gate::testing
