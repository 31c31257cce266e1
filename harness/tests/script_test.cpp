// Harness scripts run in-process: host settings, every kind of step, the
// scripted replies, several plug-ins, and the faults a script is refused for.
#include "qel/harness/script.hpp"

#include <mutex>
#include <vector>

#include "test_support.hpp"

namespace qel::harness::testing {
namespace {

// What one script run left: its overall result and each line it reported, in the order reported.
// Tests look at lines by the key that marks their kind, such as tool, action or error.
struct ScriptRun {
  ScriptResult result;
  std::vector<Value> lines;

  // The lines that carry `key`, in order.
  std::vector<Value> with(const std::string& key) const {
    // Lines without the key are skipped, so an index into the result counts lines of one kind and
    // not steps of the script.
    std::vector<Value> out;
    for (const Value& line : lines)
      if (line.is_object() && line.contains(key)) out.push_back(line);
    return out;
  }
};

// Runs the whole script before returning, so the callback may hold references to these locals.
ScriptRun run(const Value& script) {
  ScriptRun out;
  std::mutex mutex;
  out.result = run_script(script, [&](const Value& line) {
    // Scripts can have background calls and plug-in threads at work, so adding a line is
    // serialised; two unguarded push_backs at once would corrupt the vector.
    std::lock_guard lock(mutex);
    out.lines.push_back(line);
  });
  return out;
}

// One line of JSON for each reported line, added to assertion messages so that a failure shows the
// whole run.
std::string dump(const ScriptRun& r) {
  std::string text;
  for (const Value& line : r.lines) text += json::write(line) + "\n";
  return text;
}

// Arguments of the well-behaved fixture's "act" tool: the runtime actions it makes, in order.
Value act(const std::vector<Value>& actions) {
  // Filled one by one, so that a single action still gives an array of one element, which is the
  // form the tool is sent elsewhere too.
  Value list = Value::array();
  for (const Value& action : actions) list.push_back(action);
  return Value{{"actions", std::move(list)}};
}

// Two replies are queued for code 4 and the tool makes that action three times. The first gets
// status 5 with text, the second an empty reply with status 0, and the third finds the queue used
// up and is answered by the service from activeTools.
TEST(Script, RepliesFromTheQueueThenFromTheServices) {
  const Value script = {
      {"host",
       {{"plugins", {kWellBehaved}},
        {"flags", {{"fixture-mode", "strict"}}},
        {"activeTools", {"read"}},
        {"replies",
         {{"4", {{{"status", 5}, {"replyText", "no tools"}}, {{"status", 0}, {"empty", true}}}}}}}},
      {"steps",
       {{{"call", "act"}, {"arguments", act({{{"code", 4}}, {{"code", 4}}, {{"code", 4}}})}}}}};
  ScriptRun r = run(script);
  ASSERT_FALSE(r.result.failed) << dump(r);
  EXPECT_EQ(r.result.breaches, 0u);
  const auto actions = r.with("action");
  // Four and not three: the fixture's flag look-up while it was loading comes first, so the queued
  // replies start at index 1.
  ASSERT_EQ(actions.size(), 4u) << dump(r);
  // A reply that is JSON is reported as a parsed value, while plain text such as "no tools" stays
  // a string.
  EXPECT_EQ(actions[0]["action"]["reply"], (Value{{"value", "strict"}}));
  EXPECT_EQ(actions[1]["action"]["status"], 5);
  EXPECT_EQ(actions[1]["action"]["reply"], "no tools");
  EXPECT_EQ(actions[2]["action"]["reply"], "");
  EXPECT_EQ(actions[3]["action"]["reply"], (Value{{"tools", {"read"}}}));
  // The same exchange as the plug-in saw it. Here the index starts at 0 with the tool's first
  // action, so 1 is the empty reply.
  const Value replies = r.with("tool").at(0)["result"]["details"]["replies"];
  EXPECT_EQ(replies[1], (Value{{"status", 0}, {"reply", ""}}));
}

// Three background calls end in three ways: a is cancelled and waited for, b is released while it
// still holds, and c runs to its end. The waits fix the order: a has ended before the held command
// counts releases, and c has made its actions before the run closes.
TEST(Script, BackgroundCallsAreCancelledReleasedAndWaitedFor) {
  const Value script = {
      {"host", {{"plugins", {kThreaded}}}},
      {"steps",
       {{{"call", "hold"}, {"background", "a"}},
        {{"call", "hold"}, {"background", "b"}},
        {{"sleep", 200}},  // both calls are polled and report progress
        {{"cancel", "a"}},
        {{"wait", "a"}},
        {{"release", "b"}},
        {{"command", "held"}},
        {{"call", "spin"}, {"arguments", {{"threads", 2}, {"actions", 2}}}, {"background", "c"}},
        {{"wait", "c"}}}}};
  ScriptRun r = run(script);
  ASSERT_FALSE(r.result.failed) << dump(r);
  const auto finals = r.with("tool");
  // Two final lines for three calls: b was released without a wait and reports none.
  ASSERT_EQ(finals.size(), 2u) << dump(r);
  EXPECT_EQ(finals[0],
            (Value{{"tool", "hold"}, {"call", "a"}, {"status", 2}, {"error", "hold cancelled"}}));
  EXPECT_EQ(finals[1]["call"], "c");
  EXPECT_EQ(finals[1]["status"], 1);
  EXPECT_EQ(r.with("cancelled").at(0)["cancelled"], "a");
  EXPECT_EQ(r.with("released").at(0)["released"], "b");
  // a was released when it ended, b by the step: both reached the plug-in's release.
  EXPECT_EQ(r.with("command").at(0)["reply"]["text"], "released 2");
  // Progress lines of a and b can interleave, so the test looks for one matching line anywhere
  // instead of at a fixed index.
  bool progress_of_b = false;
  for (const Value& line : r.with("progress"))
    progress_of_b =
        progress_of_b || (line["progress"]["call"] == "b" && line["progress"]["text"] == "holding");
  EXPECT_TRUE(progress_of_b) << dump(r);
  // Two threads with two actions each make four. The other calls of this script add none.
  EXPECT_EQ(r.with("action").size(), 4u);
}

// A finished call normally gives up its token by itself; keep leaves that to a release step. The
// first release works and the second is refused, which shows that the token was let go once. Steps
// are counted from 0, so the fourth one is reported as step 3.
TEST(Script, KeptTokenIsReleasedByItsStep) {
  const Value script = {{"host", {{"plugins", {kThreaded}}}},
                        {"steps",
                         {{{"call", "spin"}, {"background", "k"}, {"keep", true}},
                          {{"wait", "k"}},
                          {{"release", "k"}},
                          {{"release", "k"}}}}};
  ScriptRun r = run(script);
  EXPECT_TRUE(r.result.failed);
  EXPECT_EQ(r.with("released").size(), 1u) << dump(r);
  EXPECT_EQ(r.with("error").at(0),
            (Value{{"error", "background call k was released already"}, {"step", 3}}));
}

TEST(Script, CommandEventHookAndSessions) {
  // Code 2 adds an entry of type t to the current session, and code 20 below reads back the
  // entries of that type. Together they show which session an action works on.
  const Value append = {{"code", 2}, {"request", {{"customType", "t"}, {"data", {{"n", 1}}}}}};
  const Value branch = {{"code", 20}, {"request", {{"customTypes", {"t"}}}}};
  const Value script = {{"host", {{"plugins", {kWellBehaved}}, {"session", "first"}}},
                        {"steps",
                         {{{"call", "act"}, {"arguments", act({append})}},
                          {{"session", "second"}},
                          {{"call", "echo"}},
                          {{"call", "act"}, {"arguments", act({branch})}},
                          {{"session", "first"}},
                          {{"call", "act"}, {"arguments", act({branch})}},
                          {{"command", "echo"}, {"args", "hi"}},
                          {{"command", "echo"}, {"args", "x"}, {"noReplySlot", true}},
                          {{"event", 29}, {"a", "c1"}, {"b", "bash"}, {"c", {{"command", "ls"}}}},
                          {{"hook", {{"systemPrompt", "s"}}}}}}};
  // Tool lines come in step order: 0 is the append, 1 the echo in the second session, 2 the read
  // there and 3 the read after the switch back.
  ScriptRun r = run(script);
  ASSERT_FALSE(r.result.failed) << dump(r);
  const auto finals = r.with("tool");
  ASSERT_EQ(finals.size(), 4u);
  // The host adds its own data to the tool arguments under __qel. The echo step passed no
  // arguments, so the session id seen here comes from the host.
  EXPECT_EQ(finals[1]["result"]["details"]["arguments"]["__qel"]["sessionId"], "second");
  // The fixture returns each reply as text inside its own JSON result, so it has to be parsed a
  // second time before its entries can be counted.
  auto branch_reply = [](const Value& final_line) {
    return json::parse(final_line["result"]["details"]["replies"][0]["reply"].get<std::string>())
        .value()["entries"]
        .size();
  };
  // The second session starts empty, and going back to the first finds its one entry again: a
  // switch keeps the entries of the session it leaves.
  EXPECT_EQ(branch_reply(finals[2]), 0u);
  EXPECT_EQ(branch_reply(finals[3]), 1u);
  const auto commands = r.with("command");
  EXPECT_EQ(commands[0]["reply"], (Value{{"kind", "message"}, {"text", "hi"}}));
  // With noReplySlot the plug-in has nowhere to put a reply. The command then returns 1 and the
  // line carries a null reply instead of a message.
  EXPECT_EQ(commands[1], (Value{{"command", "echo"}, {"result", 1}, {"reply", Value()}}));
  // The fixture subscribes to kinds 29 and 2, and results holds one value for each subscriber
  // called. One value therefore means that the other subscription was left alone.
  EXPECT_EQ(r.with("event").at(0), (Value{{"event", 29}, {"results", {2}}}));
  // The hook returns the prompt it was given with the fixture's own line added after it, so "s"
  // becomes two lines.
  EXPECT_EQ(r.with("hook").at(0)["hook"]["systemPrompt"], "s\nfixture guide");
  const auto actions = r.with("action");
  // The event handler sends its three payloads back as a user message, joined by bars. The object
  // given as c reaches it as compact JSON text. This stays the last action because the hook step
  // after it makes none.
  EXPECT_EQ(actions.back()["action"]["request"]["text"], R"(event 29: c1|bash|{"command":"ls"})");
}

// One plug-in is given as a bare path and takes the host's settings; the other is an object that
// adds null slots of its own.
TEST(Script, EachPluginGetsItsOwnTableAndSettings) {
  const Value script = {
      {"host",
       {{"plugins", {kThreaded, {{"path", kWellBehaved}, {"nullSlots", {"register_command"}}}}},
        {"status", {{"register_tool#1", 7}}}}},
      {"steps",
       {{{"call", "act"}, {"arguments", act({{{"code", 1}, {"request", {{"text", "t"}}}}})}}}}};
  ScriptRun r = run(script);
  ASSERT_FALSE(r.result.failed) << dump(r);
  const auto loads = r.with("loaded");
  ASSERT_EQ(loads.size(), 2u);
  // The first register_tool call of the run belongs to this plug-in, so it gets the 7 and returns
  // it. The second plug-in loads with 0, which shows that the call count does not start again for
  // each plug-in. A refused load is reported and the run goes on.
  EXPECT_EQ(loads[0], (Value{{"loaded", kThreaded}, {"result", 7}}));
  EXPECT_EQ(loads[1], (Value{{"loaded", kWellBehaved}, {"result", 0}}));
  // No command is registered by either plug-in, for different reasons: the first stopped at its
  // refused tool, and the second has no register_command entry in its table.
  for (const Value& line : r.lines)
    EXPECT_NE(line.value("kind", std::string()), "command") << dump(r);
  const auto actions = r.with("action");
  ASSERT_FALSE(actions.empty());
  // Each action line names the plug-in that made it, which tells them apart when several share one
  // host.
  EXPECT_EQ(actions.back()["action"]["plugin"], kWellBehaved);
}

// The first release is valid and the second, step 2 counted from 0, fails. The echo command after
// it would work, as its plug-in is loaded, so its missing line shows that the run stopped.
TEST(Script, AFailedStepStopsTheRun) {
  const Value script = {{"host", {{"plugins", {kThreaded, kWellBehaved}}}},
                        {"steps",
                         {{{"call", "hold"}, {"background", "h"}},
                          {{"release", "h"}},
                          {{"release", "h"}},
                          {{"command", "echo"}}}}};
  ScriptRun r = run(script);
  EXPECT_TRUE(r.result.failed);
  // Failed and refused differ: refused means that no step was run, while here two had already
  // succeeded.
  EXPECT_FALSE(r.result.refused);
  EXPECT_EQ(r.with("error").at(0),
            (Value{{"error", "background call h was released already"}, {"step", 2}}));
  EXPECT_TRUE(r.with("command").empty());
}

// A misspelt name is refused once the plug-ins are loaded, before any step
// runs, with the names each plug-in has.
TEST(Script, NamesTheLoadedPlugInsDoNotHaveAreRefusedFirst) {
  // The messages name a plug-in by its file name. For a path without a slash, rfind gives npos and
  // adding 1 wraps to 0, so the whole string is kept.
  const std::string threaded = kThreaded.substr(kThreaded.rfind('/') + 1);
  const std::string well = kWellBehaved.substr(kWellBehaved.rfind('/') + 1);
  // Each case misspells one kind of name: a tool, a command or a provider. The expected text lists
  // the plug-ins in load order and each one's names in the order it registered them.
  const struct {
    Value step;
    std::string error;
  } cases[] = {
      {{{"call", "nope"}},
       "unknown tool nope; " + threaded + " has: spin, linger, hold; " + well + " has: echo, act"},
      {{{"command", "ech"}},
       "unknown command ech; " + threaded + " has: wake, held, register_more; " + well +
           " has: echo"},
      {{{"stream", "proxy"}, {"model", "m"}},
       "unknown provider proxy; " + threaded + " has no providers; " + well + " has no providers"},
  };
  // The valid echo call stands before the bad step on purpose. If names were checked as the steps
  // run, it would leave a tool line; the error for step 1 must come without one.
  for (const auto& c : cases) {
    const Value script = {{"host", {{"plugins", {kThreaded, kWellBehaved}}}},
                          {"steps", {{{"call", "echo"}}, c.step}}};
    ScriptRun r = run(script);
    EXPECT_TRUE(r.result.failed);
    EXPECT_TRUE(r.result.refused);
    EXPECT_EQ(r.with("error").at(0), (Value{{"error", c.error}, {"step", 1}})) << dump(r);
    EXPECT_TRUE(r.with("tool").empty()) << dump(r);
  }
}

// The plug-in sends a user message and keeps the reply, whose two bytes are the empty object "{}".
// A breach is counted apart from failure, so the run still ends as not failed.
TEST(Script, BreachesAndLateCallsCloseTheRun) {
  const Value script = {
      {"host", {{"plugins", {kMisbehaving}}}},
      {"steps", {{{"call", "misbehave"}, {"arguments", {{"fault", "keep_reply"}}}}}}};
  ScriptRun r = run(script);
  EXPECT_FALSE(r.result.failed);
  EXPECT_EQ(r.result.breaches, 1u);
  // That a reply was not given back can be told only when the run closes, so the breach is the
  // last line.
  EXPECT_EQ(r.lines.back(),
            (Value{{"breach", "reply to runtime action 1 (2 bytes) was never released"}}));
}

// One script that must be refused on its form alone. The error is kept without the "script: "
// prefix, which the test adds.
struct Refused {
  const char* name;
  const char* script;
  const char* error;
};

void PrintTo(const Refused& c, std::ostream* out) {
  *out << c.name;
}

class RefusedScripts : public ::testing::TestWithParam<Refused> {};

// These scripts are valid JSON, so the fault lies in their content and is found by run_script, not
// by the parser.
TEST_P(RefusedScripts, NameTheFaultAndRunNothing) {
  auto document = json::parse(GetParam().script);
  ASSERT_TRUE(document.ok());
  ScriptRun r = run(*document);
  EXPECT_TRUE(r.result.failed);
  EXPECT_TRUE(r.result.refused);
  // The error is the sole line: no loaded line comes before it, so the script is checked before
  // any plug-in is opened. Cases can therefore name paths such as x.so that need not exist.
  ASSERT_EQ(r.lines.size(), 1u) << dump(r);
  EXPECT_EQ(r.lines[0], (Value{{"error", std::string("script: ") + GetParam().error}}));
}

// Each message starts with the place of the fault, such as host.plugins[0].nullSlots or steps[1],
// and a misspelt name is answered with the accepted ones. The list for status is shorter than that
// for nullSlots, as free_buffer and runtime_ctx cannot be given a status. Background names are
// checked in step order: a wait needs an earlier call of that name, and a second call may not
// reuse it.
INSTANTIATE_TEST_SUITE_P(
    Harness, RefusedScripts,
    ::testing::Values(
        Refused{"not_object", "[]", "must be a JSON object"},
        Refused{"unknown_top", R"({"setup":{}})", "unknown key \"setup\""},
        Refused{"null_slot", R"({"host":{"nullSlots":["frobnicate"]}})",
                "host.nullSlots: no table entry \"frobnicate\" (one of free_buffer, "
                "register_tool, register_command, register_shortcut, register_flag, "
                "register_provider_v1, subscribe, runtime_action, runtime_ctx, declare_catalog, "
                "register_prompt_hook, register_auth_handler, register_provider_v2, "
                "attach_provider_lifecycle)"},
        Refused{"plugin_null_slot",
                R"({"host":{"plugins":[{"path":"x.so","nullSlots":["free_bufer"]}]}})",
                "host.plugins[0].nullSlots: no table entry \"free_bufer\" (one of free_buffer, "
                "register_tool, register_command, register_shortcut, register_flag, "
                "register_provider_v1, subscribe, runtime_action, runtime_ctx, declare_catalog, "
                "register_prompt_hook, register_auth_handler, register_provider_v2, "
                "attach_provider_lifecycle)"},
        Refused{"status_slot", R"({"host":{"status":{"register_tol":5}}})",
                "host.status: no table function \"register_tol\" (one of register_tool, "
                "register_command, register_shortcut, register_flag, register_provider_v1, "
                "subscribe, runtime_action, declare_catalog, register_prompt_hook, "
                "register_auth_handler, register_provider_v2, attach_provider_lifecycle)"},
        Refused{"status_call", R"({"host":{"status":{"register_tool#x":5}}})",
                "host.status: \"register_tool#x\" needs a call number from 1 after #"},
        Refused{"service", R"({"host":{"services":{"sideQuestio":{}}}})",
                "host.services: no service \"sideQuestio\" (one of session, activeTools, "
                "cliFlags, dialog, executionContext, notices, toolProgram, childAgent, "
                "sideQuestion)"},
        Refused{"reply_unknown_code", R"({"host":{"replies":{"99":[]}}})",
                "host.replies.99: no runtime action 99 (the codes are 0 to 25 and 30)"},
        Refused{"unknown_host_key", R"({"host":{"plugin":"x.so"}})",
                "host: unknown key \"plugin\""},
        Refused{"bad_size", R"({"host":{"tableSize":-1}})",
                "host.tableSize must be an unsigned integer"},
        Refused{"reply_code", R"({"host":{"replies":{"four":[]}}})",
                "host.replies.four: keys are runtime action codes"},
        Refused{"no_kind", R"({"steps":[{"args":"x"}]})",
                "steps[0] needs one of call, wait, cancel, release, command, event, hook, sleep, "
                "session, stream, shutdown, destroy, auth"},
        Refused{"two_kinds", R"({"steps":[{"call":"a","wait":"b"}]})",
                "steps[0] has both \"call\" and \"wait\""},
        Refused{"unknown_step_key", R"({"steps":[{"call":"a","argument":{}}]})",
                "steps[0]: unknown key \"argument\""},
        Refused{"wait_unknown", R"({"steps":[{"wait":"x"}]})",
                "steps[0]: no background call named x was started before"},
        Refused{"same_name",
                R"({"steps":[{"call":"a","background":"x"},{"call":"a","background":"x"}]})",
                "steps[1]: a background call named x exists already"},
        Refused{"keep_foreground", R"({"steps":[{"call":"a","keep":true}]})",
                "steps[0].keep needs a background call, which a release step names"},
        Refused{"plugin_path", R"({"host":{"plugins":[{"tableSize":144}]}})",
                "host.plugins[0] needs a plug-in path"}),
    [](const auto& info) { return std::string(info.param.name); });

// A service module added through the options answers its code with its settings.
class EchoSettings : public ActionService {
 public:
  explicit EchoSettings(Value settings) : settings_(std::move(settings)) {}
  // A request that cannot be read is answered with the reader's message. Otherwise the reply shows
  // both inputs of a service side by side: the settings from the options and the request of this
  // call.
  ActionReply serve(const ActionCall& call) override {
    auto request = request_json(call);
    if (!request) return text_failure(request.error());
    return json_reply(Value{{"settings", settings_}, {"request", *request}});
  }

 private:
  // Set once when the module is built, so each call of the same host is answered with the same
  // settings.
  const Value settings_;
};

TEST(Services, AModuleTakesItsCodesAndReadsItsSettings) {
  HostOptions options;
  // The module claims code 30 and also 4, which the host otherwise serves itself. Both now reach
  // EchoSettings, while 9 belongs to no service and still fails.
  options.services.push_back(
      ServiceModule{"toolProgram", {30, 4}, [](const ServiceContext& context) {
                      return std::make_unique<EchoSettings>(context.settings);
                    }});
  // Settings are found by the module's name, so the key must match the one given above. They are
  // set before the Host is built, as the module receives them through its context.
  options.service_settings = {{"toolProgram", {{"limit", 3}}}};
  Host host(options);
  load_ok(host, kWellBehaved);
  auto outcome = host.call_tool(
      "act", act({{{"code", 30}, {"request", {{"op", "list"}}}}, {{"code", 4}}, {{"code", 9}}}));
  ASSERT_TRUE(outcome.ok());
  const Value replies = tool_reply(*outcome).details["replies"];
  EXPECT_EQ(replies[0]["reply"], R"({"settings":{"limit":3},"request":{"op":"list"}})");
  // Code 4 was sent without a request and reaches the service as an empty object, so it can be
  // parsed like any other.
  EXPECT_EQ(replies[1]["reply"], R"({"settings":{"limit":3},"request":{}})");
  EXPECT_EQ(replies[2],
            (Value{{"status", 1}, {"reply", "harness does not serve runtime action 9"}}));
  EXPECT_EQ(host.active_tools(), Value::array());  // the module's GetActiveTools lists no tools
}

}  // namespace
}  // namespace qel::harness::testing
