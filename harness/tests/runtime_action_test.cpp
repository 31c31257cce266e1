/*
 * Drives the host's runtime actions from the plug-in's side: the fixture's act tool makes the
 * listed actions and returns the status and reply text it got for each. Most tests hand a list of
 * steps to one helper, which compares the answers and checks that no breach was recorded. Steps of
 * one list share a host, so what an earlier step appended, set or used up shows in the later ones.
 * Flags, active tools, dialog replies and the override come from HostOptions and are in place
 * before the Host is built.
 */
#include "qel/sdk/abi.hpp"
#include "test_support.hpp"

namespace qel::harness::testing {
namespace {

using abi::RuntimeAction;

// The steps carry plain numbers, as the act tool takes them, so the enum is converted here.
uint32_t code(RuntimeAction action) {
  return static_cast<uint32_t>(action);
}

// One action and the exact answer expected for it. The request is text rather than a JSON value so
// that malformed input, such as a lone brace, can be sent too.
struct Step {
  uint32_t code;
  std::string request;  // sent as given
  uint32_t status;
  std::string reply;
  bool reply_is_prefix = false;  // the reply goes on with the JSON reader's message
};

// Runs the steps through the fixture's act tool, one action each, and
// compares every answer.
void expect_steps(Host& host, const std::vector<Step>& steps) {
  // All steps go into one tool call, so they run in list order against the same host state.
  Value actions = Value::array();
  for (const Step& s : steps)
    actions.push_back(Value{{"code", s.code}, {"requestText", s.request}});
  auto outcome = host.call_tool("act", Value{{"actions", actions}});
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  // Status 1 is that of the tool call as a whole. It holds even when single actions are answered
  // with a failure, as several step lists here expect.
  ASSERT_EQ(outcome->status, 1u) << outcome->text;
  const Value replies = tool_reply(*outcome).details["replies"];
  // Checked before the loop, which indexes replies by step. A failed ASSERT leaves this helper but
  // not the test that called it.
  ASSERT_EQ(replies.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(replies[i]["status"], steps[i].status) << "step " << i << ": " << steps[i].request;
    const std::string reply = replies[i]["reply"].get<std::string>();
    // Searching backwards from position 0 can match at the start only, so a result of 0 means the
    // reply begins with the expected text.
    if (steps[i].reply_is_prefix)
      EXPECT_EQ(reply.rfind(steps[i].reply, 0), 0u) << "step " << i << ": " << reply;
    else
      EXPECT_EQ(reply, steps[i].reply) << "step " << i << ": " << steps[i].request;
  }
  EXPECT_TRUE(host.breaches().empty());
}

TEST(RuntimeActions, SessionBranchKeepsEntriesAndFiltersThem) {
  Host host;
  load_ok(host, kWellBehaved);
  const uint32_t append = code(RuntimeAction::AppendEntry);
  const uint32_t branch = code(RuntimeAction::GetSessionBranch);
  expect_steps(
      host,
      {
          {append, R"({"customType":"todo-state","data":{"n":1}})", 0, R"({"entryId":"entry-1"})"},
          {append, R"({"customType":"plan-mode","data":{"on":true}})", 0,
           R"({"entryId":"entry-2"})"},
          {append, R"({"message":{"kind":"custom","content":[]}})", 0, R"({"entryId":"entry-3"})"},
          {append, R"({"customType":"todo-state","data":{"n":2}})", 0, R"({"entryId":"entry-4"})"},
          {append, R"({"data":{}})", 1,
           "harness: AppendEntry needs a string customType or a message"},
          {branch, R"({"customTypes":["todo-state"]})", 0,
           R"({"filtered":true,"entries":[{"type":"custom","customType":"todo-state","data":{"n":1}},)"
           R"({"type":"custom","customType":"todo-state","data":{"n":2}}]})"},
          {branch, R"({"customTypes":["todo-state"],"order":"newestFirst","limit":1})", 0,
           R"({"filtered":true,"entries":[{"type":"custom","customType":"todo-state","data":{"n":2}}]})"},
          {branch, R"({"customTypes":["goal-state"]})", 0, R"({"filtered":true,"entries":[]})"},
          // Several types come merged in branch order, a type named twice once.
          {branch, R"({"customTypes":["plan-mode","todo-state"]})", 0,
           R"({"filtered":true,"entries":[{"type":"custom","customType":"todo-state","data":{"n":1}},)"
           R"({"type":"custom","customType":"plan-mode","data":{"on":true}},)"
           R"({"type":"custom","customType":"todo-state","data":{"n":2}}]})"},
          {branch,
           R"({"customTypes":["todo-state","plan-mode","todo-state"],"order":"newestFirst","limit":2})",
           0,
           R"({"filtered":true,"entries":[{"type":"custom","customType":"todo-state","data":{"n":2}},)"
           R"({"type":"custom","customType":"plan-mode","data":{"on":true}}]})"},
          {branch, R"({"customTypes":["todo-state"],"limit":0})", 0,
           R"({"filtered":true,"entries":[]})"},
      });
  const Value entries = host.session_entries();
  // Five appends were sent, but the one with neither customType nor message was refused and left
  // no entry.
  ASSERT_EQ(entries.size(), 4u);
  // The message was stored whole under a message key with its own type. It has no customType, so
  // none of the filtered reads above returned it.
  EXPECT_EQ(entries[2], (Value{{"type", "message"},
                               {"message", {{"kind", "custom"}, {"content", Value::array()}}}}));
}

TEST(RuntimeActions, BranchWithoutCustomTypesIsUnfiltered) {
  Host host;
  load_ok(host, kWellBehaved);
  // Puts the entry into the session directly, without an AppendEntry action. A request with no
  // customTypes then returns it with filtered set to false.
  host.append_session_entry(Value{{"type", "custom"}, {"customType", "x"}, {"data", 1}});
  expect_steps(host,
               {{code(RuntimeAction::GetSessionBranch), "{}", 0,
                 R"({"filtered":false,"entries":[{"type":"custom","customType":"x","data":1}]})"}});
}

// SetActiveTools replaces the list, which the next GetActiveTools shows; the malformed one after
// it fails and leaves the list as it was. Failures come in two shapes that a plug-in has to tell
// apart: plain text for most actions, and an object with an error key for GetExecutionContext and
// ToolProgram.
TEST(RuntimeActions, ServesEveryOtherActionWithItsEnvelope) {
  HostOptions options;
  options.flags["bypass"] = true;
  options.active_tools = Value::array({"read"});
  Host host(options);
  load_ok(host, kWellBehaved);
  expect_steps(
      host, {
                {code(RuntimeAction::GetActiveTools), "{}", 0, R"({"tools":["read"]})"},
                {code(RuntimeAction::SetActiveTools), R"({"tools":["read","plan"]})", 0, "{}"},
                {code(RuntimeAction::GetActiveTools), "{}", 0, R"({"tools":["read","plan"]})"},
                {code(RuntimeAction::SetActiveTools), R"({"tools":"read"})", 1,
                 "harness: SetActiveTools needs a tools array"},
                {code(RuntimeAction::GetCliFlag), R"({"name":"bypass"})", 0, R"({"value":true})"},
                {code(RuntimeAction::GetCliFlag), R"({"name":"missing"})", 1,
                 "harness has no flag missing"},
                {code(RuntimeAction::SendUserMessage), R"({"text":"hi"})", 0, "{}"},
                {code(RuntimeAction::SetStatus), R"({"key":"k"})", 0, "{}"},
                {code(RuntimeAction::UiComponent), R"({"id":"footer"})", 0, "{}"},
                {code(RuntimeAction::GetExecutionContext), "{}", 1,
                 R"({"error":"harness has no execution context"})"},
                {code(RuntimeAction::Compact), "{}", 1, "harness does not serve runtime action 9"},
                {code(RuntimeAction::ToolProgram), "{}", 1,
                 R"({"error":"harness: no plug-ins offer tools to ToolProgram"})"},
                {code(RuntimeAction::SendUserMessage), "{", 1,
                 "harness: request of runtime action 1 is not JSON: ", true},
            });
  // The host's own view agrees with what the plug-in read, and the refused request has not
  // disturbed it.
  EXPECT_EQ(host.active_tools(), Value::array({"read", "plan"}));
}

TEST(RuntimeActions, ExecutionContextIsTheConfiguredObject) {
  HostOptions options;
  // This object is the whole reply, with no envelope around it. Left unset, the same action fails,
  // as in the test above.
  options.execution_context = {{"model", {{"provider", "p"}, {"id", "m"}}}, {"cwd", "/w"}};
  Host host(options);
  load_ok(host, kWellBehaved);
  expect_steps(host, {{code(RuntimeAction::GetExecutionContext), "{}", 0,
                       R"({"model":{"provider":"p","id":"m"},"cwd":"/w"})"}});
}

TEST(RuntimeActions, RecordsEachCallWithTheToolsContext) {
  Host host;
  load_ok(host, kWellBehaved);
  CallContext context;
  // The fixture hands this handle back as the context pointer of the actions it makes during the
  // call, so the recorded ctx is 77 and not the host's own runtime context.
  context.runtime_handle = 77;
  auto outcome = host.call_tool(
      "act", Value{{"actions", {{{"code", 4}, {"request", Value::object()}}}}}, context);
  ASSERT_TRUE(outcome.ok());
  const auto actions = host.actions();
  ASSERT_EQ(actions.size(), 2u);  // the flag look-up at registration, then this one
  EXPECT_EQ(actions[1].action, 4u);
  EXPECT_EQ(actions[1].request, "{}");
  EXPECT_EQ(actions[1].ctx, reinterpret_cast<void*>(77));
  EXPECT_EQ(actions[1].status, 0u);
  EXPECT_EQ(actions[1].reply, R"({"tools":[]})");
}

TEST(RuntimeActions, DialogAnswersFromTheScript) {
  HostOptions options;
  // Replies are picked by op, not by position: cancel is listed first but answers the last valid
  // step. Entries with the same op are used up in order, so the first poll gets answered and the
  // second gets status 3 with its raw text. Once an op has no entry left, defaults apply: the
  // third poll reads cancelled and the second open reads a bare open status.
  options.dialog_script = Value::array({
      {{"op", "cancel"}, {"reply", {{"status", "cancelled"}, {"by", "script"}}}},
      {{"op", "open"}, {"reply", {{"status", "open"}, {"n", 1}}}},
      {{"op", "poll"}, {"reply", {{"status", "answered"}, {"answer", {{"ok", true}}}}}},
      {{"op", "poll"}, {"status", 3}, {"replyText", "boom"}},
  });
  Host host(options);
  load_ok(host, kWellBehaved);
  const uint32_t dialog = code(RuntimeAction::UiDialog);
  expect_steps(host,
               {
                   {dialog, R"({"op":"open","requestId":"r1"})", 0, R"({"status":"open","n":1})"},
                   {dialog, R"({"op":"poll","requestId":"r1"})", 0,
                    R"({"status":"answered","answer":{"ok":true}})"},
                   {dialog, R"({"op":"poll","requestId":"r1"})", 3, "boom"},
                   {dialog, R"({"op":"poll","requestId":"r1"})", 0, R"({"status":"cancelled"})"},
                   {dialog, R"({"op":"open","requestId":"r2"})", 0, R"({"status":"open"})"},
                   {dialog, R"({"op":"cancel","requestId":"r2"})", 0,
                    R"({"status":"cancelled","by":"script"})"},
                   {dialog, R"({"op":"close"})", 1,
                    R"({"error":"harness: UiDialog op must be open, poll or cancel"})"},
               });
}

TEST(RuntimeActions, OverrideAnswersFirst) {
  HostOptions options;
  // Returning nullopt passes the call on to the regular services, so the text "loud" gets their
  // usual empty object. An engaged value is final: code 4 is answered with 5 although the host
  // does serve it. The last field set to true gives the plug-in an empty reply with status 0.
  options.action_override = [](uint32_t action, const std::string& request,
                               void*) -> std::optional<ActionReply> {
    if (action == 4) return ActionReply{5, "no tools today", false};
    if (action == 1 && request == R"({"text":"quiet"})") return ActionReply{0, "", true};
    return std::nullopt;
  };
  Host host(options);
  load_ok(host, kWellBehaved);
  expect_steps(host, {
                         {4, "{}", 5, "no tools today"},
                         {1, R"({"text":"quiet"})", 0, ""},
                         {1, R"({"text":"loud"})", 0, "{}"},
                     });
}

}  // namespace
}  // namespace qel::harness::testing
