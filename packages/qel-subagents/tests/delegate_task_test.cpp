// delegate_task through its real entry: registration, the argument rules,
// the checks before a child starts, progress, cancel and release.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "scripted_child_host.hpp"

namespace qel::subagents::testing {
namespace {

using namespace std::chrono_literals;

// A result that lets a call succeed, for tests whose interest lies elsewhere.
const json::Value kCompleted{{"text", "ok"}, {"status", "completed"}};

// Sets QEL_SUBAGENT_CHILD for one scope, or removes it when given null. Registration reads the
// variable, so the object has to exist before the plug-in is loaded. The destructor leaves the
// variable unset, whatever it held before.
class ChildEnvironment {
 public:
  explicit ChildEnvironment(const char* value) {
    if (value == nullptr) {
      ::unsetenv("QEL_SUBAGENT_CHILD");
    } else {
      ::setenv("QEL_SUBAGENT_CHILD", value, 1);
    }
  }
  ~ChildEnvironment() { ::unsetenv("QEL_SUBAGENT_CHILD"); }
};

// Only the exact value "1" marks a delegated child. Near misses such as "01", " 1", "true" and the
// empty string still register the tool.
TEST(DelegateTaskRegistration, ChildProcessesRegisterNothing) {
  struct Case {
    const char* value;
    bool registered;
  };
  const Case cases[] = {{nullptr, true}, {"1", false}, {"true", true},
                        {"01", true},    {" 1", true}, {"", true}};
  for (const Case& c : cases) {
    // Declared ahead of the host, so the variable is in place when the entry runs and is cleared
    // only after the host is gone.
    ChildEnvironment environment(c.value);
    harness::Host host;
    auto loaded = host.load(QEL_SUBAGENTS_PATH);
    ASSERT_TRUE(loaded.ok());
    // A child process also answers 0: registering nothing is a normal outcome there, not an error.
    EXPECT_EQ(*loaded, 0u) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(host.registrations().size(), c.registered ? 1u : 0u)
        << (c.value ? c.value : "(unset)");
    EXPECT_TRUE(host.breaches().empty());
  }
}

// Each row spoils one thing about the table and expects the status that loading then returns.
TEST(DelegateTaskRegistration, TableChecksAndTheRegisterToolStatus) {
  harness::HostOptions old_abi;
  old_abi.abi_version = 3;
  harness::HostOptions small;
  small.table_size = 143;
  harness::HostOptions no_slot;
  no_slot.null_slots = {"register_tool"};
  harness::HostOptions refused;
  // The status given by register_tool is handed back unchanged: 9 in, 9 out.
  refused.registration_status = {{"register_tool#1", 9}};
  struct Case {
    harness::HostOptions options;
    bool null_table;
    uint32_t expected;
  };
  const Case cases[] = {{{}, true, 2},
                        {old_abi, false, 1},
                        {small, false, 3},
                        {no_slot, false, 1},
                        {refused, false, 9}};
  for (const Case& c : cases) {
    harness::Host host(c.options);
    auto loaded = host.load(QEL_SUBAGENTS_PATH, c.null_table);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(*loaded, c.expected);
    EXPECT_TRUE(host.actions().empty());
  }
}

// Pins the parts of the definition a host relies on: the name, the shape of the schema and the
// order of its keys.
TEST(DelegateTaskRegistration, TheDefinition) {
  harness::Host host;
  ASSERT_TRUE(host.load(QEL_SUBAGENTS_PATH).ok());
  ASSERT_EQ(host.registrations().size(), 1u);
  const harness::Registration& tool = host.registrations()[0];
  EXPECT_EQ(tool.name, "delegate_task");
  EXPECT_EQ(tool.description.rfind("Delegate one bounded, non-recursive task", 0), 0u);
  EXPECT_NE(tool.description.find("Requires host ChildAgent support."), std::string::npos);
  auto schema = json::parse(tool.parameters);
  ASSERT_TRUE(schema.ok()) << schema.error();
  // Joining the keys into one string checks their order along with their names, which works
  // because the JSON object keeps the order of the text.
  std::string keys;
  for (auto& [key, value] : schema->items()) keys += key + " ";
  EXPECT_EQ(keys, "type properties required additionalProperties ");
  std::string properties;
  for (auto& [key, value] : (*schema)["properties"].items()) {
    properties += key + "(";
    for (auto& [inner, unused] : value.items()) properties += inner + " ";
    properties += ") ";
  }
  // Only the keywords of each property are pinned here; limits and descriptions can change without
  // failing this check.
  EXPECT_EQ(properties,
            "task(type minLength description ) role(type default description ) "
            "maxTurns(type minimum maximum default description ) "
            "timeoutSeconds(type minimum maximum default description ) ");
  EXPECT_EQ((*schema)["required"], json::Value::array({"task"}));
  EXPECT_EQ((*schema)["additionalProperties"], true);
}

TEST_F(DelegateTask, RejectedArgumentsFailBeforeAnyHostAction) {
  load();
  // The last character is the ideographic space, so a blank task means Unicode white space and not
  // only the ASCII kind.
  const std::string spaces = " \n\t\u3000";
  struct Case {
    json::Value arguments;
    const char* error;
  };
  const Case cases[] = {
      {json::Value::object(), "missing string parameter `task`"},
      {{{"task", 7}}, "missing string parameter `task`"},
      {{{"task", ""}}, "task must contain 1-20000 bytes"},
      {{{"task", spaces}}, "task must contain 1-20000 bytes"},
      {{{"task", std::string(20001, 'x')}}, "task must contain 1-20000 bytes"},
      {{{"task", "t"}, {"role", "  "}}, "role must contain 1-200 bytes"},
      {{{"task", "t"}, {"role", std::string(201, 'r')}}, "role must contain 1-200 bytes"},
  };
  // The rules run in start, so the very first poll already fails.
  for (const Case& c : cases) {
    // Started and polled by hand, so that the very first answer can be looked at by itself.
    auto token = host_->start("delegate_task", json::write(c.arguments));
    ASSERT_TRUE(token.ok());
    const harness::PollOutcome first = *host_->poll("delegate_task", *token);
    EXPECT_EQ(first.status, 2u) << c.error;
    EXPECT_EQ(first.text, c.error);
    ASSERT_TRUE(host_->release("delegate_task", *token).ok());
  }
  // Checked once after all rows: not even the execution context was read for a refused call.
  EXPECT_TRUE(host_->actions().empty());
}

// Text that does not parse gives the same error as an object without a task. The rest follows the
// token through its life: the final answer is given once, a further poll is told so, and release
// makes the token invalid.
TEST_F(DelegateTask, ArgumentsThatAreNotJson) {
  load();
  auto token = host_->start("delegate_task", "not json");
  ASSERT_TRUE(token.ok());
  const harness::PollOutcome first = *host_->poll("delegate_task", *token);
  EXPECT_EQ(first.status, 2u);
  EXPECT_EQ(first.text, "missing string parameter `task`");
  EXPECT_EQ(host_->poll("delegate_task", *token)->text, "subagent polled after completion");
  ASSERT_TRUE(host_->release("delegate_task", *token).ok());
  EXPECT_EQ(host_->poll("delegate_task", *token)->text, "invalid subagent handle");
  // Token 0 gets the same answer as a released one.
  EXPECT_EQ(host_->poll("delegate_task", 0)->text, "invalid subagent handle");
  EXPECT_TRUE(host_->actions().empty());
}

// The start request shows what the rules made of the arguments.
TEST_F(DelegateTask, AcceptedArgumentsAreClampedTrimmedOrDefaulted) {
  ChildScript script;
  script.polls = {done(kCompleted)};
  load(script);
  // 2 + 19998 = 20000 bytes, exactly the limit. The leading spaces count because the task is not
  // trimmed.
  const std::string big_task = "  " + std::string(19998, 'x');
  struct Case {
    json::Value arguments;
    std::string task, role;
    uint64_t max_turns, timeout;
  };
  // A number outside its range moves to the nearest bound: 0 gives 1 turn and 10 seconds, 33 gives
  // 32 and 5000 gives 1800. A negative, fractional or quoted number gives the default instead, and
  // so does a role that is not a string.
  const Case cases[] = {
      {{{"task", " do it "}}, " do it ", "worker", 8, 300},
      {{{"task", big_task}, {"role", " \treviewer\n"}}, big_task, "reviewer", 8, 300},
      {{{"task", "t"}, {"role", 42}, {"maxTurns", 0}, {"timeoutSeconds", 0}}, "t", "worker", 1, 10},
      {{{"task", "t"}, {"role", std::string(200, 'r')}, {"maxTurns", 33}, {"timeoutSeconds", 5000}},
       "t",
       std::string(200, 'r'),
       32,
       1800},
      {{{"task", "t"}, {"maxTurns", -1}, {"timeoutSeconds", 2.5}}, "t", "worker", 8, 300},
      {{{"task", "t"}, {"maxTurns", 2.5}, {"timeoutSeconds", "40"}}, "t", "worker", 8, 300},
      {{{"task", "t"}, {"maxTurns", "4"}, {"timeoutSeconds", 40}}, "t", "worker", 8, 40},
  };
  for (const Case& c : cases) {
    // One host serves all rows and its records pile up. `before` is therefore the index of this
    // row's context read, and the one after it is the start request.
    const size_t before = host_->actions().size();
    harness::CallContext context;
    context.call_id = "call-args";
    const harness::ToolOutcome outcome = call(c.arguments, context);
    ASSERT_EQ(outcome.status, 1u) << outcome.text;
    const auto actions = host_->actions();
    ASSERT_GT(actions.size(), before + 1);
    const json::Value expected{{"op", "start"},
                               {"task", c.task},
                               {"role", c.role},
                               {"maxTurns", c.max_turns},
                               {"timeoutSeconds", c.timeout},
                               {"toolCallId", "call-args"},
                               {"__qelRuntimeKey", "harness-runtime-key"}};
    // Compared as written text, so the members of `expected` have to stand in the order they are
    // sent.
    EXPECT_EQ(actions[before + 1].request, json::write(expected));
  }
}

// A host without runtime_action still gets the tool registered; the lack shows only when a call
// runs.
TEST_F(DelegateTask, NoRuntimeActionFailsEveryCall) {
  harness::HostOptions options;
  options.null_slots = {"runtime_action"};
  load({}, options);
  const harness::ToolOutcome outcome = call({{"task", "t"}});
  EXPECT_EQ(outcome.status, 2u);
  EXPECT_EQ(outcome.text, "subagent host runtime is unavailable");
}

// Each row sends its own __qel (raw arguments); the context reply is the
// script's default: session "harness-session", cwd "/work".
TEST_F(DelegateTask, TheChecksBeforeAChildStarts) {
  const std::string handle_message =
      "ChildAgent requires a host-provided tool invocation runtimeHandle; upgrade the host";
  const std::string mismatch =
      "subagent host context does not match the calling project/session; reload the extension "
      "in this session";
  const std::string key_message =
      "ChildAgent requires a host-provided invocation runtimeKey; upgrade the host";
  struct Case {
    const char* qel;      // the __qel value's text; empty: no __qel
    std::string outcome;  // "" for a started child
    // The operations the host must have seen, in order.
    std::vector<std::string> ops;
  };
  const std::vector<std::string> none;
  const std::vector<std::string> context_only{"context"};
  const std::vector<std::string> started{"context", "start", "poll", "dispose"};
  // The rows cover the checks of run_delegation: handle, context, key, then a started child.
  // Handles of "5" and -5 are treated like 0. A sessionId of 7 is not a string, so the matching
  // cwd decides. With "other" as session the matching cwd does not help, and with the right
  // session a wrong cwd does no harm. An empty runtimeKey passes, but a number does not.
  const Case cases[] = {
      {"", handle_message, none},
      {R"({"sessionId":"harness-session","runtimeKey":"k"})", handle_message, none},
      {R"({"sessionId":"harness-session","runtimeHandle":0,"runtimeKey":"k"})", handle_message,
       none},
      {R"({"sessionId":"harness-session","runtimeHandle":"5","runtimeKey":"k"})", handle_message,
       none},
      {R"({"sessionId":"harness-session","runtimeHandle":-5,"runtimeKey":"k"})", handle_message,
       none},
      {R"({"sessionId":"other","cwd":"/work","runtimeHandle":5,"runtimeKey":"k"})", mismatch,
       context_only},
      {R"({"sessionId":"harness-session","cwd":"/elsewhere","runtimeHandle":5,"runtimeKey":"k"})",
       "", started},
      {R"({"cwd":"/work","runtimeHandle":5,"runtimeKey":"k"})", "", started},
      {R"({"cwd":"/elsewhere","runtimeHandle":5,"runtimeKey":"k"})", mismatch, context_only},
      {R"({"sessionId":7,"cwd":"/work","runtimeHandle":5,"runtimeKey":"k"})", "", started},
      {R"({"runtimeHandle":5,"runtimeKey":"k"})", mismatch, context_only},
      {R"({"sessionId":"harness-session","runtimeHandle":5})", key_message, context_only},
      {R"({"sessionId":"harness-session","runtimeHandle":5,"runtimeKey":3})", key_message,
       context_only},
      {R"({"sessionId":"harness-session","runtimeHandle":5,"runtimeKey":""})", "", started},
  };
  for (const Case& c : cases) {
    ChildScript script;
    script.polls = {done(kCompleted)};
    load(script);
    // Written as raw text so that `__qel` arrives exactly as the row spells it; the row with an
    // empty string sends just the task.
    std::string arguments = R"({"task":"t")";
    if (*c.qel != '\0') arguments += std::string(R"(,"__qel":)") + c.qel;
    arguments += "}";
    auto token = host_->start("delegate_task", arguments);
    ASSERT_TRUE(token.ok());
    harness::PollOutcome final;
    // Status 0 means the worker is still busy, so this polls until a final answer comes.
    do {
      final = *host_->poll("delegate_task", *token);
    } while (final.status == 0);
    if (c.outcome.empty()) {
      EXPECT_EQ(final.status, 1u) << c.qel << ": " << final.text;
    } else {
      EXPECT_EQ(final.status, 2u) << c.qel;
      EXPECT_EQ(final.text, c.outcome) << c.qel;
    }
    EXPECT_EQ(child_ops(), c.ops) << c.qel;
    // The row's own handle is the context of each action, the context read included.
    for (const harness::ActionRecord& record : child_actions())
      EXPECT_EQ(reinterpret_cast<uintptr_t>(record.ctx), 5u) << c.qel;
    ASSERT_TRUE(host_->release("delegate_task", *token).ok());
    expect_no_breach(*host_);
    // Comes last because the release and the breach check above still need this row's host.
    host_.reset();
  }
}

// A failed context read ends the call before any child is started, with the host's error placed
// between a fixed opening and the upgrade hint.
TEST_F(DelegateTask, AFailedExecutionContextRead) {
  struct Case {
    harness::ActionReply context;
    std::string error;
  };
  // An empty "error" string is still taken as the host's text; only a reply without one falls back
  // to "child action failed". A reply that is not JSON is reported with its status, even when that
  // status is 0.
  const Case cases[] = {
      {reply(1, R"({"error":"no such action"})"), "no such action"},
      {reply(1, R"({"error":""})"), ""},
      {reply(3, R"({"message":"x"})"), "child action failed"},
      {reply(2, ""), "invalid child response (status 2): "},
      {reply(0, "nope"), "invalid child response (status 0): "},
  };
  for (const Case& c : cases) {
    ChildScript script;
    script.context = c.context;
    load(script);
    const harness::ToolOutcome outcome = call({{"task", "t"}});
    EXPECT_EQ(outcome.status, 2u);
    const std::string prefix = "Cannot read execution context: " + c.error;
    // Beginning and end are checked apart, since for a reply that is not JSON the parser's detail
    // stands between them.
    EXPECT_EQ(outcome.text.rfind(prefix, 0), 0u) << outcome.text;
    const std::string suffix = "; upgrade to a host supporting GetExecutionContext/ChildAgent";
    // Keeps the subtraction in the next check from wrapping around on a short text.
    ASSERT_GE(outcome.text.size(), suffix.size());
    EXPECT_EQ(outcome.text.substr(outcome.text.size() - suffix.size()), suffix);
    EXPECT_EQ(child_ops(), std::vector<std::string>{"context"});
    EXPECT_EQ(child_actions()[0].request, "{}");
  }
}

// The gates hold back the host's answers to the first, third and fourth poll, so the progress can
// be examined while the worker stands still.
TEST_F(DelegateTask, ProgressShowsAllTextSoFarOncePerGrowth) {
  Gate first, second, last;
  ChildScript script;
  // The text grows to "abcd", stays there through the empty piece, then grows to "abcde". That
  // makes two updates from three running replies.
  script.polls = {running({"ab", "cd"}), running({""}), running({"e"}), done(kCompleted)};
  // Runs before the host answers a request, so waiting here also holds up the worker that sent it.
  // The second poll is let through, as its empty piece must change nothing.
  script.before = [&](const std::string& op, int count) {
    if (op != "poll") return;
    if (count == 1) first.wait();
    if (count == 3) second.wait();
    if (count == 4) last.wait();
  };
  load(script);
  auto token = start_task(9);
  ASSERT_TRUE(token.ok());
  auto poll = [&] { return *host_->poll("delegate_task", *token); };
  // Nothing streamed yet: running, empty, no update.
  harness::PollOutcome quiet = poll();
  EXPECT_EQ(quiet.status, 0u);
  EXPECT_EQ(quiet.text, "");
  EXPECT_TRUE(quiet.progress.empty());

  first.open();
  ASSERT_TRUE(children_->wait_for("poll", 2));  // the empty piece follows "ab","cd"
  std::vector<std::string> updates;
  // The worker reports from its own thread, so the update may take a moment; 500 tries 2 ms apart
  // give it at least a second.
  for (int i = 0; i < 500 && updates.empty(); ++i) {
    updates = poll().progress;
    std::this_thread::sleep_for(2ms);
  }
  // "ab" and "cd" came in one reply and so make a single update, not two.
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(tool_reply(0, updates[0]).content, "abcd");
  EXPECT_TRUE(poll().progress.empty()) << "no growth, no update";

  second.open();
  updates.clear();
  for (int i = 0; i < 500 && updates.empty(); ++i) {
    updates = poll().progress;
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(updates.size(), 1u);
  // The update carries the old text along with the new "e", already in the form of a tool result.
  EXPECT_EQ(updates[0], R"({"content":[{"type":"text","text":"abcde"}]})");

  // Held until now so that the final answer could not overtake the update checked above.
  last.open();
  harness::PollOutcome final;
  do {
    final = poll();
  } while (final.status == 0);
  EXPECT_EQ(final.status, 1u);
  ASSERT_TRUE(host_->release("delegate_task", *token).ok());
}

TEST_F(DelegateTask, CancelBetweenPollsCancelsAndDisposesTheChild) {
  ChildScript script;  // the child runs until told otherwise
  load(script);
  auto token = start_task(4);
  ASSERT_TRUE(token.ok());
  // A second poll request shows that the child was started and that the worker is in its polling
  // loop when the cancel arrives.
  ASSERT_TRUE(children_->wait_for("poll", 2));
  EXPECT_EQ(host_->poll("delegate_task", *token)->status, 0u);
  ASSERT_TRUE(host_->cancel("delegate_task", *token).ok());
  // The cancelled answer comes at once, without waiting for the child to end, and can be read
  // repeatedly, unlike the result of a completed call.
  for (int i = 0; i < 3; ++i) {
    const harness::PollOutcome answer = *host_->poll("delegate_task", *token);
    EXPECT_EQ(answer.status, 2u);
    EXPECT_EQ(answer.text, "subagent cancelled");
  }
  // The worker sees the flag only between polls, so its last requests can come after the caller
  // was already told of the cancel.
  ASSERT_TRUE(children_->wait_for("dispose", 1));
  EXPECT_EQ(children_->count("cancel"), 1);
  EXPECT_EQ(children_->count("dispose"), 1);
  // The host records a request once its answer is handed back.
  ASSERT_TRUE(settled_after("dispose"));
  const std::vector<std::string> ops = child_ops();
  // Context, start, cancel and dispose are the least there can be; the check also keeps the index
  // below in range.
  ASSERT_GE(ops.size(), 4u);
  EXPECT_EQ(ops[ops.size() - 2], "cancel");
  EXPECT_EQ(ops.back(), "dispose");
  // The end of the worker does not replace the answer already given.
  EXPECT_EQ(host_->poll("delegate_task", *token)->text, "subagent cancelled");
  ASSERT_TRUE(host_->release("delegate_task", *token).ok());
}

// The worker is held in its context read while the cancel is set, so it meets the flag before it
// could ask for a child.
TEST_F(DelegateTask, CancelBeforeTheChildStartsMakesNoChildAgentRequest) {
  Gate gate;
  ChildScript script;
  script.before = [&](const std::string& op, int) {
    if (op == "context") gate.wait();
  };
  load(script);
  auto token = start_task(4);
  ASSERT_TRUE(token.ok());
  // This has to come before the gate opens, or the start request could slip out first.
  ASSERT_TRUE(host_->cancel("delegate_task", *token).ok());
  gate.open();
  ASSERT_TRUE(children_->wait_for("context", 1));
  EXPECT_EQ(host_->poll("delegate_task", *token)->text, "subagent cancelled");
  ASSERT_TRUE(host_->release("delegate_task", *token).ok());
  // The worker has nothing left to wait for; give it time to show a fault.
  std::this_thread::sleep_for(100ms);
  // Neither start nor dispose was sent: without a child there is nothing to clean up.
  EXPECT_EQ(child_ops(), std::vector<std::string>{"context"});
}

// Release of a running call does not wait for the child to finish on its
// own: it sets the cancel flag, and the worker cancels and disposes of the
// child. Release returns only once both requests were answered; while the
// worker waits for the host's answer to a poll, release waits for that
// answer too (and other host threads go on).
TEST_F(DelegateTask, ReleaseOfARunningCallEndsTheChildBeforeItReturns) {
  Gate held;
  std::atomic<bool> in_poll{false};
  ChildScript script;
  // Holds the second poll, so the child is surely running, with an answer outstanding, when the
  // release begins.
  script.before = [&](const std::string& op, int count) {
    if (op != "poll" || count != 2) return;
    // Set before the wait, as the test thread uses it to know that the worker has arrived here.
    in_poll = true;
    held.wait();
  };
  load(script);
  auto token = start_task(4);
  ASSERT_TRUE(token.ok());
  while (!in_poll) std::this_thread::sleep_for(1ms);
  std::atomic<bool> released{false};
  // Release blocks, so it gets a thread of its own and leaves this one free to open the gate.
  std::thread releaser([&] {
    EXPECT_TRUE(host_->release("delegate_task", *token).ok());
    released = true;
  });
  // Gives a release that does not wait enough time to return and be caught by the next check.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(released);
  EXPECT_EQ(children_->count("dispose"), 0);
  held.open();
  releaser.join();
  // No further waiting is needed after the join, because release returns only when the worker's
  // last requests have been answered.
  const std::vector<std::string> ops = child_ops();
  ASSERT_GE(ops.size(), 4u);
  EXPECT_EQ(ops[ops.size() - 2], "cancel");
  EXPECT_EQ(ops.back(), "dispose");
  EXPECT_EQ(host_->poll("delegate_task", *token)->text, "invalid subagent handle");
}

// Two calls overlap on one host, and each must start and dispose of its own child without
// disturbing the other.
TEST_F(DelegateTask, TwoCallsOnTwoThreadsRunTheirOwnChildren) {
  ChildScript script;
  script.polls = {running({"x"}), done(kCompleted)};
  load(script);
  harness::ToolOutcome outcomes[2];
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    // `i` is captured by value because the loop goes on changing it; each thread then writes only
    // its own element of `outcomes`.
    threads[i] = std::thread([&, i] {
      harness::CallContext context;
      context.call_id = "call-" + std::to_string(i);
      outcomes[i] = call({{"task", "t" + std::to_string(i)}}, context);
    });
  }
  // The outcomes may be read only after both threads have ended.
  for (auto& thread : threads) thread.join();
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome.status, 1u) << outcome.text;
  EXPECT_EQ(children_->count("start"), 2);
  EXPECT_EQ(children_->count("dispose"), 2);
}

}  // namespace
}  // namespace qel::subagents::testing
