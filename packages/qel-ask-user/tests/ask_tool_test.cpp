// The ask_user tool through the plug-in's real entry: registration, the poll
// machine, the dialog exchange and the results.
#include <chrono>
#include <thread>

#include "ask_fixture.hpp"

namespace qel::ask::testing {
namespace {

using harness::ActionReply;

// Each refused table gets its own status: 2 for null, 3 for too small, 1 for a wrong version or a
// missing register_tool. All loads use the same host and the same library copy, so the full table
// at the end also proves that a refused one left nothing behind.
TEST_F(AskTest, RegistrationChecksTheTableFirst) {
  struct Case {
    const char* name;
    harness::TableOptions table;
    uint32_t expected;
  };
  std::vector<Case> cases;
  cases.push_back({"null table", {}, 2});
  cases.back().table.null_table = true;
  cases.push_back({"version 3", {}, 1});
  cases.back().table.abi_version = 3;
  // A newer version is refused just like an older one; the check is not a minimum.
  cases.push_back({"version 5", {}, 1});
  cases.back().table.abi_version = 5;
  // One byte short of the 144 that pass further down, which pins the size check to its exact
  // limit.
  cases.push_back({"143 bytes", {}, 3});
  cases.back().table.table_size = 143;
  cases.push_back({"no register_tool", {}, 1});
  cases.back().table.null_slots = std::set<std::string>{"register_tool"};
  for (const auto& c : cases) {
    // The options are ignored once the host exists, so only the table changes between rounds. If
    // the harness itself fails, load() returns 9999, which no expected status can match.
    EXPECT_EQ(load({}, c.table), c.expected) << c.name;
  }
  EXPECT_TRUE(host_->registrations().empty());

  // None of those kept a table: a full one is kept now and serves dialogs.
  harness::TableOptions exact;
  exact.table_size = 144;
  EXPECT_EQ(load({}, exact), 0u);
  auto regs = host_->registrations();
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs[0].kind, "tool");
  EXPECT_EQ(regs[0].name, "ask_user");
  EXPECT_EQ(regs[1].kind, "command");
  EXPECT_EQ(regs[1].name, "ask_user");
  EXPECT_FALSE(regs[1].description.empty());  // pinned by tests/golden/list.txt
  const uint64_t token = begin(R"({"question":"Name?"})");
  EXPECT_EQ(poll(token).status, 0u);
  EXPECT_EQ(dialog_requests().size(), 1u);
}

// The status of the tool wins: with 7 for the tool and 9 for the command, load gives 7. The
// command is still offered to the host, so a refused tool must not end the registration early.
TEST_F(AskTest, TheCommandIsRegisteredWhateverTheToolGot) {
  harness::HostOptions options;
  options.registration_status["register_tool"] = 7;
  options.registration_status["register_command"] = 9;
  EXPECT_EQ(load(std::move(options)), 7u);
  auto regs = host_->registrations();
  // The host lists both although it answered each with an error, so this counts attempts, not
  // successes.
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs[1].kind, "command");

  // A table without register_command is accepted, unlike one without register_tool. Only the tool
  // is offered this time, which takes the list from 2 to 3, and the 7 is again the tool's status.
  harness::TableOptions no_command;
  no_command.null_slots = std::set<std::string>{"register_command"};
  EXPECT_EQ(load({}, no_command), 7u);
  EXPECT_EQ(host_->registrations().size(), 3u);
}

// Either missing slot alone is enough to leave the tool without a UI. Registration still succeeds,
// and the lack shows only at the first poll, as a failure that sends no request.
TEST_F(AskTest, TheFirstTableStaysAndOneWithoutRuntimeIsNoUi) {
  for (const char* missing : {"runtime_action", "free_buffer"}) {
    SCOPED_TRACE(missing);
    // The first table stays for the life of a library copy, so without a new copy the second round
    // would still run on the table of the first.
    restart();
    harness::TableOptions without;
    without.null_slots = std::set<std::string>{missing};
    ASSERT_EQ(load({}, without), 0u);
    ASSERT_EQ(load(), 0u);  // a full table later does not replace the first
    const uint64_t token = begin(R"({"question":"Name?"})");
    auto first = poll(token);
    EXPECT_EQ(first.status, 2u);
    EXPECT_EQ(first.text, "ask_user requires an interactive UI");
    EXPECT_EQ(action_count(), 0u);
  }
}

// Checks the structure of the parameter schema, so that an edit to it cannot silently drop, rename
// or reorder a key.
TEST_F(AskTest, DefinitionTexts) {
  ASSERT_EQ(load(), 0u);
  const auto& tool = host_->registrations()[0];
  // The texts themselves are pinned by tests/golden/list.txt.
  EXPECT_FALSE(tool.description.empty());
  const std::string& schema = tool.parameters;
  EXPECT_EQ(harness::testing::schema_faults(schema), std::vector<std::string>{});
  // The code accepts "placeholder", as the command tests show, but the schema must not offer it to
  // the model.
  EXPECT_EQ(schema.find("placeholder"), std::string::npos);

  const Value parsed = parse(schema);
  // Collects the keys in the order the object holds them. The lists are compared as vectors, so a
  // moved key fails as well as a missing one.
  auto keys = [](const Value& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
  };
  const std::vector<std::string> item_keys = {
      "question",      "context",      "header",      "id",      "options", "allowMultiple",
      "allowFreeform", "allowComment", "displayMode", "timeout", "suggest"};
  // The top level takes all the keys of a single question and then three of its own. A question
  // inside "questions" has none of those three, so batches do not nest.
  std::vector<std::string> top_keys = item_keys;
  top_keys.insert(top_keys.end(), {"type", "summary", "questions"});
  EXPECT_EQ(keys(parsed["properties"]), top_keys);
  EXPECT_EQ(keys(parsed["properties"]["questions"]["items"]["properties"]), item_keys);
  EXPECT_EQ(parsed["properties"]["questions"]["maxItems"], 3);
  // Index 1 of anyOf is the object form of an option; the order of the two forms matters to this
  // lookup.
  EXPECT_EQ(
      parsed["properties"]["options"]["items"]["anyOf"][1]["properties"]["title"]["minLength"], 1);
  // When a call leaves allowFreeform out, a plain input question is opened with true and a
  // selector with false, so no single default would be correct.
  EXPECT_FALSE(parsed["properties"]["allowFreeform"].contains("default"));
  // Compact: with the description texts taken out, no space is left.
  Value stripped = parsed;
  // A std::function, because the lambda has to call itself. It removes "description" before it
  // walks the children, so the prose, which has spaces, is gone at every depth.
  std::function<void(Value&)> strip = [&](Value& v) {
    if (v.is_object()) {
      v.erase("description");
      for (auto& [key, child] : v.items()) strip(child);
    } else if (v.is_array()) {
      for (auto& child : v) strip(child);
    }
  };
  strip(stripped);
  EXPECT_EQ(json::write(stripped).find(' '), std::string::npos);
  // Writing the parsed schema again gives the same bytes, so the text was already in compact form.
  // The check above cannot show this alone, since json::write drops any spaces between tokens.
  EXPECT_EQ(json::write(parsed), schema);
}

// Follows one selector from open to result and past it. Question, option description and
// displayMode are trimmed on the way in, and an option may be a plain string or an object with
// "label"; both reach the dialog as "title".
TEST_F(AskTest, SelectorAnsweredOnTheSecondPoll) {
  start_with_script(R"([
    {"op":"open","reply":{"status":"open"}},
    {"op":"poll","reply":{"status":"answered","answer":{"values":["B"],"text":"because"}}}])");
  const uint64_t token = begin(
      R"({"question":" Pick one ","header":"H","options":["A",{"label":"B","description":" bee "}],)"
      R"("allowMultiple":true,"displayMode":" inline ","timeout":30,"suggest":"s"})",
      "call-7");
  auto first = poll(token);
  EXPECT_EQ(first.status, 0u);
  // An ordinary string rather than a raw one, since the ellipsis is written as its three UTF-8
  // bytes. The double backslash keeps the line break as a JSON escape.
  EXPECT_EQ(
      first.text,
      "{\"content\":[{\"type\":\"text\",\"text\":\"Waiting for your answer\xE2\x80\xA6\\nPick "
      "one\"}],\"details\":{\"ui\":{\"kind\":\"selector\",\"question\":\"Pick one\"}}}");
  auto second = poll(token);
  EXPECT_EQ(second.status, 1u);
  // The typed text wins over the chosen value in the summary, "because" and not "B", while details
  // keep both.
  EXPECT_EQ(
      second.text,
      R"({"content":[{"type":"text","text":"Pick one: because"}],"details":{"answers":[)"
      R"({"id":"q1","question":"Pick one","values":["B"],"text":"because","confirmed":false}],)"
      R"("ui":{"kind":"ask_user_result"}}})");
  const std::vector<std::string> expected = {
      open_request(
          1,
          R"({"kind":"selector","id":"q1","header":"H","question":"Pick one","context":null,)"
          R"("options":[{"title":"A"},{"title":"B","description":"bee"}],"allowMultiple":true,)"
          R"("allowFreeform":false,"allowComment":false,"suggest":"s","displayMode":"inline",)"
          R"("timeout":30})",
          "call-7"),
      op_request("poll", 1)};
  EXPECT_EQ(dialog_requests(), expected);
  auto after = poll(token);
  EXPECT_EQ(after.status, 2u);
  EXPECT_EQ(after.text, "ask_user polled after completion");
  // Cancelling a finished call is allowed and changes what later polls say: the cancel flag is
  // checked before completion.
  ASSERT_TRUE(host_->cancel("ask_user", token).ok());
  EXPECT_EQ(poll(token).text, "ask cancelled");
  EXPECT_EQ(action_count(), 2u);  // nothing shown any more: no cancel request
}

// An open reply of "answered" carries no answer itself. It makes the same poll go on to fetch the
// answer, so the call ends at its first poll with two requests sent.
TEST_F(AskTest, ConfirmationAnsweredYes) {
  start_with_script(R"([
    {"op":"open","reply":{"status":"answered"}},
    {"op":"poll","reply":{"status":"answered","answer":{"value":"Yes"}}}])");
  const uint64_t token =
      begin(R"({"type":"confirm","question":"Delete the branch?","timeout":5,"options":["x"]})");
  auto only = poll(token);
  EXPECT_EQ(only.status, 1u);
  EXPECT_EQ(only.text,
            R"({"content":[{"type":"text","text":"Confirmed: Delete the branch?"}],"details":{)"
            R"("answers":[{"id":"confirm","question":"Delete the branch?","values":["Yes"],)"
            R"("text":null,"confirmed":true}],"ui":{"kind":"ask_user_result"}}})");
  // A confirmation ignores the caller's options and timeout: "x" and 5 are given, but Yes and No
  // and a null timeout are sent. Its id is fixed to "confirm".
  const std::vector<std::string> expected = {
      open_request(
          1, R"({"kind":"selector","id":"confirm","header":null,"question":"Delete the branch?",)"
             R"("context":null,"options":[{"title":"Yes"},{"title":"No"}],"allowMultiple":false,)"
             R"("allowFreeform":false,"allowComment":false,"suggest":null,"displayMode":null,)"
             R"("timeout":null})"),
      op_request("poll", 1)};
  EXPECT_EQ(dialog_requests(), expected);
}

// Runs each answer through a whole call and checks both the summary line and the details, which
// may differ: an empty text is kept in details but passed over in the summary.
TEST_F(AskTest, AnswersAndSummaries) {
  struct Case {
    const char* arguments;
    const char* answer;   // the poll reply's "answer" (or "" for none)
    const char* text;     // the content text
    const char* answers;  // details.answers
  };
  // Only a value equal to "yes" in any letter case confirms; " yes" is not trimmed and declines.
  // Entries of "values" that are not strings are dropped, so ["A",1,"B"] gives A and B. "value"
  // counts only when "values" is not an array: an empty array beats "C" and means no answer. Text
  // made of blanks is an answer, and "confirmed" is null for the questions without options.
  const Case cases[] = {
      {R"({"type":"confirm","summary":"Ship it"})", R"({"values":["No"]})", "Declined: Ship it",
       R"([{"id":"confirm","question":"Ship it","values":["No"],"text":null,"confirmed":false}])"},
      {R"({"type":"confirm","summary":"Ship it"})", R"({"text":"maybe"})", "Declined: Ship it",
       R"([{"id":"confirm","question":"Ship it","values":[],"text":"maybe","confirmed":false}])"},
      {R"({"type":"confirm","summary":"Ship it"})", R"({"values":[" yes"]})", "Declined: Ship it",
       R"([{"id":"confirm","question":"Ship it","values":[" yes"],"text":null,"confirmed":false}])"},
      {R"({"type":"confirm","summary":"Ship it"})", R"({"values":["YES"]})", "Confirmed: Ship it",
       R"([{"id":"confirm","question":"Ship it","values":["YES"],"text":null,"confirmed":true}])"},
      {R"({"question":"Name?"})", R"({"text":"yes"})", "Name?: yes",
       R"([{"id":"q1","question":"Name?","values":[],"text":"yes","confirmed":null}])"},
      {R"({"question":"Pick","options":["A","B"]})", R"({"values":["A",1,"B"],"value":"C"})",
       "Pick: A, B",
       R"([{"id":"q1","question":"Pick","values":["A","B"],"text":null,"confirmed":false}])"},
      {R"({"question":"Pick","options":["A"]})", R"({"values":[],"value":"C"})",
       "Pick: (no answer)",
       R"([{"id":"q1","question":"Pick","values":[],"text":null,"confirmed":false}])"},
      {R"({"question":"Pick","options":["A"]})", R"({"values":"x","value":"C","text":""})",
       "Pick: C", R"([{"id":"q1","question":"Pick","values":["C"],"text":"","confirmed":false}])"},
      {R"({"question":"Name?"})", "", "Name?: (no answer)",
       R"([{"id":"q1","question":"Name?","values":[],"text":null,"confirmed":null}])"},
      {R"({"question":"Name?"})", R"("text")", "Name?: (no answer)",
       R"([{"id":"q1","question":"Name?","values":[],"text":null,"confirmed":null}])"},
      {R"({"question":"Name?"})", R"({"text":"  "})",
       "Name?:   ", R"([{"id":"q1","question":"Name?","values":[],"text":"  ","confirmed":null}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.arguments) + " / " + c.answer);
    // The dialog script is read when the host is made, so each case needs a new host.
    restart();
    Value poll_reply = Value::object();
    poll_reply["status"] = "answered";
    // An empty string means that the reply has no "answer" key at all, which must end as "(no
    // answer)" rather than as an error.
    if (*c.answer != '\0') poll_reply["answer"] = parse(c.answer);
    Value script = Value::array();
    script.push_back({{"op", "open"}, {"reply", {{"status", "open"}}}});
    script.push_back({{"op", "poll"}, {"reply", poll_reply}});
    harness::HostOptions options;
    options.dialog_script = script;
    ASSERT_EQ(load(std::move(options)), 0u);
    const uint64_t token = begin(c.arguments);
    EXPECT_EQ(poll(token).status, 0u);
    auto done = poll(token);
    ASSERT_EQ(done.status, 1u) << done.text;
    const harness::testing::ToolReply result = harness::testing::tool_reply(done);
    EXPECT_EQ(result.content, c.text);
    EXPECT_EQ(json::write(result.details["answers"]), c.answers);
  }
}

// Three answers take four polls, since the first only opens: the statuses are 0, 0, 0 and then 1.
// The empty first entry takes its question from the top level, and "prompt" stands in for
// "question" in the third. Ids are trimmed if given and otherwise follow the position, hence q1,
// b, q3.
TEST_F(AskTest, ABatchOfThreeOneAnswerPerPoll) {
  start_with_script(R"([
    {"op":"open","reply":{"status":"open"}},
    {"op":"poll","reply":{"status":"answered","answer":{"text":"one"}}},
    {"op":"open","reply":{"status":"answered"}},
    {"op":"poll","reply":{"status":"answered","answer":{"text":"two"}}},
    {"op":"open","reply":{"status":"open"}},
    {"op":"poll","reply":{"status":"answered","answer":{"values":["x","y"]}}}])");
  const uint64_t token = begin(
      R"({"question":"Top?","questions":[{},{"question":"Second?","id":" b "},{"prompt":"Third?"}]})");
  std::vector<uint32_t> statuses;
  std::vector<std::string> texts;
  for (int i = 0; i < 4; ++i) {
    auto outcome = poll(token);
    statuses.push_back(outcome.status);
    texts.push_back(outcome.text);
  }
  EXPECT_EQ(statuses, (std::vector<uint32_t>{0, 0, 0, 1}));
  // Only the first poll carries a text to show; the later waiting polls return an empty one.
  EXPECT_NE(texts[0].find("Top?"), std::string::npos);
  EXPECT_EQ(texts[1], "");
  EXPECT_EQ(texts[2], "");
  const harness::testing::ToolReply result = harness::testing::tool_reply(1, texts[3]);
  EXPECT_EQ(result.content, "Top?: one\nSecond?: two\nThird?: x, y");
  EXPECT_EQ(result.details["answers"][0]["id"], "q1");
  EXPECT_EQ(result.details["answers"][1]["id"], "b");
  EXPECT_EQ(result.details["answers"][2]["id"], "q3");
  // The open reply "answered" is not acted on after the first question.
  const std::vector<std::string> expected = {
      open_request(1, input_ui("q1", "Top?")),   op_request("poll", 1),
      open_request(2, input_ui("b", "Second?")), op_request("poll", 2),
      open_request(3, input_ui("q3", "Third?")), op_request("poll", 3)};
  EXPECT_EQ(dialog_requests(), expected);
}

// A cancelled dialog fails the whole call, and the answer "one" already collected appears nowhere
// in the result. The script has no step for the second open, yet its last step still goes to the
// poll of ask-2.
TEST_F(AskTest, CancelledAtTheSecondQuestionLosesTheFirstAnswer) {
  start_with_script(R"([
    {"op":"open","reply":{"status":"cancelled"}},
    {"op":"poll","reply":{"status":"answered","answer":{"text":"one"}}},
    {"op":"poll","reply":{"status":"cancelled"}}])");
  const uint64_t token =
      begin(R"({"questions":[{"question":"A?"},{"question":"B?"},{"question":"C?"}]})");
  EXPECT_EQ(poll(token).status, 0u);  // "cancelled" in an open reply is not acted on
  EXPECT_EQ(poll(token).status, 0u);
  auto failed = poll(token);
  EXPECT_EQ(failed.status, 2u);
  EXPECT_EQ(failed.text, "ask cancelled");
  const std::vector<std::string> expected = {
      open_request(1, input_ui("q1", "A?")), op_request("poll", 1),
      open_request(2, input_ui("q2", "B?")), op_request("poll", 2)};
  EXPECT_EQ(dialog_requests(), expected);
  // The question stays shown: cancelling the call closes it.
  ASSERT_TRUE(host_->cancel("ask_user", token).ok());
  // Skips the four requests compared above, so that only what the cancel itself sent is left.
  EXPECT_EQ(dialog_requests(4), std::vector<std::string>{op_request("cancel", 2)});
}

// A missing status, one of the wrong type, a reply that is no object and a status in capitals all
// count as still open. None of them may end the call or raise an error.
TEST_F(AskTest, RepliesThatAreNeitherAnsweredNorCancelledKeepWaiting) {
  start_with_script(R"([
    {"op":"open","reply":{"status":"open"}},
    {"op":"poll","reply":{"status":"pending"}},
    {"op":"poll","reply":{}},
    {"op":"poll","reply":{"status":5}},
    {"op":"poll","reply":[1,2]},
    {"op":"poll","reply":{"status":"ANSWERED"}}])");
  const uint64_t token = begin(R"({"question":"Name?"})");
  EXPECT_EQ(poll(token).status, 0u);
  for (int i = 0; i < 5; ++i) {
    const auto before = std::chrono::steady_clock::now();
    auto outcome = poll(token);
    // Each waiting poll holds its caller for at least 25 ms, which keeps a tight polling loop from
    // flooding the host. Only the lower bound is checked, as a busy machine may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(25));
    EXPECT_EQ(outcome.status, 0u);
    EXPECT_EQ(outcome.text, "");
  }
}

// Each case gives the same reply to every request, so the open is what fails. The later poll shows
// that a failed open is not tried again.
TEST_F(AskTest, DialogFailures) {
  struct Case {
    ActionReply reply;
    const char* message;  // exact, or a prefix when it ends with ": "
  };
  // With a status other than 0 the message is the "error" string if there is one, else the reply
  // as it stands, else the status as a signed number, which turns 4294967295 into -1. With status
  // 0 an "error" key is ignored, but the reply must be valid JSON.
  const Case cases[] = {
      {{3, "", true}, "ask_user UI dialog failed with status 3"},
      {{4294967295u, "", true}, "ask_user UI dialog failed with status -1"},
      {{1, R"({"error":"no terminal"})"}, "no terminal"},
      {{1, R"({"error":5})"}, R"({"error":5})"},
      {{1, "host says no"}, "host says no"},
      {{0, R"({"error":"ignored","status":"open"})"}, ""},
      {{0, "not json"}, "ask_user UI dialog returned invalid JSON: "},
      {{0, "", true}, "ask_user UI dialog returned invalid JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    restart();
    start_with([&](uint32_t, const std::string&, void*) { return c.reply; });
    const uint64_t token = begin(R"({"question":"Name?"})");
    auto first = poll(token);
    const std::string expected = c.message;
    if (expected.empty()) {
      EXPECT_EQ(first.status, 0u);
      continue;
    }
    EXPECT_EQ(first.status, 2u);
    if (expected.ends_with(": ")) {
      // Only the start is fixed, because the rest comes from the JSON parser; the size check makes
      // sure that some detail follows.
      EXPECT_EQ(first.text.rfind(expected, 0), 0u) << first.text;
      EXPECT_GT(first.text.size(), expected.size());
    } else {
      EXPECT_EQ(first.text, expected);
    }
    // The failed open showed nothing; later polls wait (status 0) without a request.
    auto later = poll(token);
    EXPECT_EQ(later.status, 0u);
    EXPECT_EQ(action_count(), 1u);
  }
}

// Unlike a failed open, a failed poll request can be tried again: the call reports the error once,
// keeps its question, and the next poll still fetches the answer.
TEST_F(AskTest, APollFailureLeavesTheQuestionShown) {
  int polls = 0;
  start_with([&](uint32_t, const std::string& request, void*) -> std::optional<ActionReply> {
    const Value r = parse(request);
    if (r["op"] == "open") return ActionReply{0, R"({"status":"open"})"};
    // Only the first poll request fails; the count goes up on polls alone, so the open does not
    // use up the failure.
    if (r["op"] == "poll" && ++polls == 1) return ActionReply{1, R"({"error":"lost"})"};
    return ActionReply{0, R"({"status":"answered","answer":{"text":"t"}})"};
  });
  const uint64_t token = begin(R"({"question":"Name?"})");
  EXPECT_EQ(poll(token).status, 0u);
  auto failed = poll(token);
  EXPECT_EQ(failed.status, 2u);
  EXPECT_EQ(failed.text, "lost");
  EXPECT_EQ(poll(token).status, 1u);
}

// Walks through the states a token can be in. Token 0 and an unknown token fail with different
// texts, while cancelling an unknown token is quietly accepted.
TEST_F(AskTest, TokensAndLifecycle) {
  start_with_script(R"([{"op":"open","reply":{"status":"open"}},
                        {"op":"poll","reply":{"status":"open"}}])");
  auto zero = poll(0);
  EXPECT_EQ(zero.status, 2u);
  EXPECT_EQ(zero.text, "null ask handle");
  auto unknown = poll(999);
  EXPECT_EQ(unknown.status, 2u);
  EXPECT_EQ(unknown.text, "invalid or destroyed tool handle");
  EXPECT_TRUE(host_->cancel("ask_user", 999).ok());

  // Arguments that are not JSON fail at the first poll without a request.
  const uint64_t bad = begin("{not json");
  auto rejected = poll(bad);
  EXPECT_EQ(rejected.status, 2u);
  EXPECT_EQ(rejected.text, "each question must contain 1-500 characters");
  EXPECT_EQ(action_count(), 0u);

  // Cancel before the first poll opens nothing.
  const uint64_t early = begin(R"({"question":"Name?"})");
  ASSERT_TRUE(host_->cancel("ask_user", early).ok());
  EXPECT_EQ(poll(early).text, "ask cancelled");
  EXPECT_EQ(action_count(), 0u);

  // Cancel while shown: one cancel at once, one more with the next poll.
  const uint64_t shown = begin(R"({"question":"Name?"})", "call-2");
  EXPECT_EQ(poll(shown).status, 0u);
  EXPECT_EQ(poll(shown).status, 0u);
  ASSERT_TRUE(host_->cancel("ask_user", shown).ok());
  auto cancelled = poll(shown);
  EXPECT_EQ(cancelled.status, 2u);
  EXPECT_EQ(cancelled.text, "ask cancelled");
  // The open is ask-1 although two calls came before it: a request id is taken only when a
  // question is opened, and neither of them got that far.
  const std::vector<std::string> expected = {open_request(1, input_ui("q1", "Name?"), "call-2"),
                                             op_request("poll", 1), op_request("cancel", 1),
                                             op_request("cancel", 1)};
  EXPECT_EQ(dialog_requests(), expected);

  // Release sends nothing; the token is gone.
  const size_t before = action_count();
  ASSERT_TRUE(host_->release("ask_user", shown).ok());
  EXPECT_EQ(poll(shown).text, "invalid or destroyed tool handle");
  EXPECT_EQ(action_count(), before);
  ASSERT_TRUE(host_->release("ask_user", bad).ok());
  ASSERT_TRUE(host_->release("ask_user", early).ok());
}

// Both calls share one counter, and the order of opening decides, not the order of starting: b is
// polled first and gets ask-1. Each request still names its own call in "toolCall".
TEST_F(AskTest, RequestIdsCountAcrossCalls) {
  start_with_script("[]");
  const uint64_t a = begin(R"({"question":"A?"})", "a");
  const uint64_t b = begin(R"({"question":"B?"})", "b");
  EXPECT_EQ(poll(b).status, 0u);
  EXPECT_EQ(poll(a).status, 0u);
  const std::vector<std::string> expected = {open_request(1, input_ui("q1", "B?"), "b"),
                                             open_request(2, input_ui("q1", "A?"), "a")};
  EXPECT_EQ(dialog_requests(), expected);
  ASSERT_TRUE(host_->release("ask_user", a).ok());
  ASSERT_TRUE(host_->release("ask_user", b).ok());
}

// Two threads poll the same token while the fake host counts how many requests are inside it at
// once. The counters are atomic because the fake runs on whichever thread polls.
TEST_F(AskTest, PollsOfOneCallNeverOverlap) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  start_with([&](uint32_t, const std::string& request, void*) -> std::optional<ActionReply> {
    if (inside.fetch_add(1) != 0) overlapped = true;
    // Stays inside long enough for a second thread to be caught, should the polls of one call not
    // take turns.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    inside.fetch_sub(1);
    if (parse(request)["op"] == "open") return ActionReply{0, R"({"status":"open"})"};
    return ActionReply{0, R"({"status":"open"})"};
  });
  const uint64_t token = begin(R"({"question":"Name?"})");
  std::atomic<int> waiting{0};
  auto worker = [&] {
    for (int i = 0; i < 6; ++i) {
      auto outcome = host_->poll("ask_user", token);
      if (outcome.ok() && outcome->status == 0) waiting.fetch_add(1);
    }
  };
  std::thread one(worker), two(worker);
  one.join();
  two.join();
  EXPECT_FALSE(overlapped.load());
  // Two threads with six polls each: all 12 must succeed and report waiting, so a poll that finds
  // the call busy waits its turn instead of failing.
  EXPECT_EQ(waiting.load(), 12);
  // A cancel from a third thread while polls run: the flag is seen after the wait.
  std::thread poller([&] {
    auto outcome = host_->poll("ask_user", token);
    // The status is left open, since it depends on whether the cancel or the poll comes first.
    EXPECT_TRUE(outcome.ok());
  });
  ASSERT_TRUE(host_->cancel("ask_user", token).ok());
  poller.join();
  EXPECT_EQ(poll(token).text, "ask cancelled");
  // Checked again because cancelling a shown question sends a request of its own, which must not
  // run beside one from the poller either.
  EXPECT_FALSE(overlapped.load());
  ASSERT_TRUE(host_->release("ask_user", token).ok());
}

// Uses the real clock, so it covers the plug-in's own time source, which the tests with a moved
// clock replace.
TEST_F(AskTest, AOneSecondTimeoutCancelsBeforeItFails) {
  start_with([&](uint32_t, const std::string&, void*) -> std::optional<ActionReply> {
    return ActionReply{0, R"({"status":"open"})"};
  });
  const uint64_t token = begin(R"({"question":"Name?","timeout":1})");
  EXPECT_EQ(poll(token).status, 0u);
  const auto opened = std::chrono::steady_clock::now();
  harness::PollOutcome last;
  // At 25 ms or more for each waiting poll, 200 rounds last at least 5 seconds, far beyond the
  // deadline; the limit only stops the test from hanging if no timeout comes.
  for (int i = 0; i < 200; ++i) {
    last = poll(token);
    if (last.status != 0) break;
  }
  // The clock reading is taken after the first poll has returned, a little later than the deadline
  // began to run, so slightly less than a full second is accepted.
  EXPECT_GE(std::chrono::steady_clock::now() - opened, std::chrono::milliseconds(900));
  EXPECT_EQ(last.status, 2u);
  EXPECT_EQ(last.text, "ask timed out");
  const auto requests = dialog_requests();
  // Open, poll and cancel are the least a timed-out call sends; the assert also keeps the index of
  // the last but one request in range.
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[requests.size() - 2], op_request("poll", 1));
  EXPECT_EQ(requests.back(), op_request("cancel", 1));
  // The question is no longer shown: a cancel now sends nothing more.
  ASSERT_TRUE(host_->cancel("ask_user", token).ok());
  EXPECT_EQ(dialog_requests().size(), requests.size());
  ASSERT_TRUE(host_->release("ask_user", token).ok());
}

}  // namespace
}  // namespace qel::ask::testing
