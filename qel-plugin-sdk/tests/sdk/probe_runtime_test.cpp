/*
 * Checks how the probe turns the host's replies to runtime actions into tool outcomes, and which
 * context and request text each action carries. Tests fill in HostOptions before load_probe, which
 * makes the host from them, then call probe_runtime or probe_flag and inspect both the outcome and
 * the actions the host recorded. An outcome of status 1 carries a reply, one of status 2 an error
 * text.
 */
#include "probe_fixture.hpp"

namespace qel::sdk::testing {
namespace {

// Serves every action the probe makes with one scripted reply.
harness::HostOptions scripted(uint32_t status, std::string reply, bool leave_empty = false) {
  harness::HostOptions options;
  // Captured by value because the host calls this after scripted has returned; references to
  // status or reply would dangle.
  options.action_override = [=](uint32_t, const std::string&, void*) {
    return harness::ActionReply{status, reply, leave_empty};
  };
  return options;
}

json::Value action_arguments(uint32_t code, const std::string& wording = "named",
                             const std::string& kept = "once") {
  return json::Value::object({{"action", code}, {"wording", wording}, {"kept", kept}});
}

struct WrapperCase {
  const char* name;
  uint32_t code;
  std::string wording;
  uint32_t status;
  std::string reply;
  bool leave_empty;
  uint32_t expected_status;
  std::string expected;  // the error text, or the "value" detail as JSON
};

// Names the case instead of dumping its bytes.
void PrintTo(const WrapperCase& c, std::ostream* out) {
  *out << c.name;
}

class ProbeWrapperTest : public ProbeTest, public ::testing::WithParamInterface<WrapperCase> {};

TEST_P(ProbeWrapperTest, AnswersAsTheWrapperSays) {
  const auto& c = GetParam();
  load_probe(scripted(c.status, c.reply, c.leave_empty));
  const auto outcome = call("probe_runtime", action_arguments(c.code, c.wording));
  ASSERT_EQ(outcome.status, c.expected_status) << outcome.text;
  if (c.expected_status == 2) {
    EXPECT_EQ(outcome.text, c.expected);
  } else {
    EXPECT_EQ(json::write(tool_reply(outcome).details["value"]), c.expected);
  }
  // One action per case, failures included: a failed reply is not retried.
  ASSERT_EQ(host_->actions().size(), 1u);
  EXPECT_EQ(host_->actions()[0].action, c.code);
}

// Taken from the parser itself, so the expected errors follow its wording.
const std::string kBraceMessage = json::parse("{").error();

// With the named and generic wordings, a nonzero status fails with the reply as error text, or
// with a stock message when the reply is empty; at status 0, three blanks read as null while a
// lone brace is invalid. With json, an error string inside the reply becomes the error text, so
// status 1 with {"error":"no tty"} gives just no tty. With json_after_success, a nonzero status
// and no error string give the raw reply: status 9 with [1 answers [1, not a parse error. An empty
// reply there names the status instead.
INSTANTIATE_TEST_SUITE_P(
    Replies, ProbeWrapperTest,
    ::testing::Values(
        WrapperCase{"NamedFailure", 4, "named", 5, "", false, 2,
                    "runtime action GetActiveTools failed"},
        WrapperCase{"GenericFailure", 2, "generic", 5, "", false, 2, "runtime action failed"},
        WrapperCase{"FailureText", 4, "named", 5, "session is busy", false, 2, "session is busy"},
        WrapperCase{"ThreeBlanksAreNull", 20, "named", 0, "   ", false, 1, "null"},
        WrapperCase{"OpenBraceIsInvalid", 20, "named", 0, "{", false, 2,
                    "invalid runtime response: " + kBraceMessage},
        WrapperCase{"ReplyLeftEmptyIsNull", 2, "named", 0, "", true, 1, "null"},
        WrapperCase{"FailureLeftEmpty", 4, "named", 3, "", true, 2,
                    "runtime action GetActiveTools failed"},
        WrapperCase{"ParsedReply", 4, "named", 0, R"({"tools":["read"]})", false, 1,
                    R"({"tools":["read"]})"},
        WrapperCase{"JsonFailedEmpty", 17, "json_after_success", 3, "", false, 2,
                    "probe action failed with status 3"},
        WrapperCase{"JsonErrorString", 17, "json", 1, R"({"error":"no tty"})", false, 2, "no tty"},
        WrapperCase{"JsonFailedWithoutError", 23, "json_after_success", 2, "{}", false, 2, "{}"},
        WrapperCase{"JsonNotJson", 24, "json", 0, "{", false, 2,
                    "invalid probe reply (status 0): " + kBraceMessage},
        WrapperCase{"JsonFailedNotJson", 25, "json_after_success", 9, "[1", false, 2, "[1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProbeTest, ActionsForACallUseTheRightContext) {
  load_probe();
  harness::CallContext context;
  context.runtime_handle = 1234;
  // Only pair sends the action with the call's own handle, 1234; the other three go out with the
  // host's runtime context.
  for (const char* kept : {"once", "shared", "triple", "pair"}) {
    EXPECT_EQ(call("probe_runtime", action_arguments(4, "named", kept), context).status, 1u)
        << kept;
  }
  const auto actions = host_->actions();
  ASSERT_EQ(actions.size(), 4u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(actions[i].ctx, host_->runtime_ctx());
  EXPECT_EQ(actions[3].ctx, reinterpret_cast<void*>(1234));
  EXPECT_EQ(actions[0].request, "{}");
}

TEST_F(ProbeTest, ActionTiedToACallIsNeverSentWithoutItsHandle) {
  load_probe();
  harness::CallContext omitted;
  omitted.omit = true;
  // With pair the action needs the call's handle, so with the context omitted the call fails
  // before the host sees any action.
  const auto outcome = call("probe_runtime", action_arguments(24, "json", "pair"), omitted);
  EXPECT_EQ(outcome.status, 2u);
  EXPECT_EQ(outcome.text, "probe call has no runtimeHandle");
  EXPECT_TRUE(host_->actions().empty());
}

TEST_F(ProbeTest, NullRuntimeActionSlotIsUnavailable) {
  harness::HostOptions options;
  options.null_slots = {"runtime_action"};
  load_probe(options);
  // Both wordings give the same error text, and no action reaches the host.
  for (const char* wording : {"named", "json"}) {
    const auto outcome = call("probe_runtime", action_arguments(4, wording));
    EXPECT_EQ(outcome.status, 2u);
    EXPECT_EQ(outcome.text, "probe runtime is unavailable");
  }
  EXPECT_TRUE(host_->actions().empty());
}

TEST_F(ProbeTest, NullFreeBufferSlotIsNeverCalled) {
  harness::HostOptions options;
  options.null_slots = {"free_buffer"};
  options.active_tools = json::Value::array({"read"});
  load_probe(options);
  // The reply buffer cannot be handed back here, yet the call still succeeds after its one action.
  const auto outcome = call("probe_runtime", action_arguments(4));
  EXPECT_EQ(outcome.status, 1u) << outcome.text;
  EXPECT_EQ(host_->actions().size(), 1u);
  host_.reset();  // the host cannot take back what it had no way to be given back
}

TEST_F(ProbeTest, FlagsReadThroughGetCliFlag) {
  struct Case {
    json::Value value;
    const char* truthy;
  };
  // The string FALSE and the empty string are false, but the string 0 is true. Among the other
  // types only the boolean true counts, so the number 1 is false.
  const Case cases[] = {{"FALSE", "false"}, {"0", "true"},  {"", "false"},
                        {1, "false"},       {true, "true"}, {nullptr, "false"}};
  harness::HostOptions options;
  for (size_t i = 0; i < std::size(cases); ++i) {
    options.flags["flag" + std::to_string(i)] = cases[i].value;
  }
  load_probe(options);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto outcome =
        call("probe_flag", json::Value::object({{"name", "flag" + std::to_string(i)}}));
    EXPECT_EQ(tool_reply(outcome).content, cases[i].truthy) << cases[i].value.dump();
  }
  // A flag the host was not given reads as false, but the request for it still goes out.
  const auto missing = call("probe_flag", json::Value::object({{"name", "unknown"}}));
  EXPECT_EQ(tool_reply(missing).content, "false");
  EXPECT_EQ(host_->actions().back().request, R"({"name":"unknown"})");
}

// ChildAgent and ToolProgram requests end with the call's runtimeKey (one
// the request already had is replaced); GetExecutionContext carries none.
// All three go to the host with the call's runtimeHandle as context.
TEST_F(ProbeTest, InvocationActionsCarryTheCallsHandleAndKey) {
  load_probe();
  harness::CallContext context;
  context.runtime_handle = 77;
  context.runtime_key = "key-1";
  const json::Value request = json::Value::object({{"__qelRuntimeKey", "forged"}, {"op", "poll"}});
  for (const uint32_t code : {23u, 24u, 30u}) {
    json::Value arguments = action_arguments(code, "raw", "pair");
    arguments["request"] = request;
    EXPECT_EQ(call("probe_runtime", arguments, context).status, 1u) << code;
  }
  const auto actions = host_->actions();
  ASSERT_EQ(actions.size(), 3u);
  // Compared as text, so key order shows the replacement: the request's own key stood first, while
  // the call's key is appended after op. Code 23 passes the request on as given, its key included.
  EXPECT_EQ(actions[0].request, R"({"__qelRuntimeKey":"forged","op":"poll"})");
  EXPECT_EQ(actions[1].request, R"({"op":"poll","__qelRuntimeKey":"key-1"})");
  EXPECT_EQ(actions[2].request, R"({"op":"poll","__qelRuntimeKey":"key-1"})");
  for (const auto& action : actions) EXPECT_EQ(action.ctx, reinterpret_cast<void*>(77));
}

}  // namespace
}  // namespace qel::sdk::testing
