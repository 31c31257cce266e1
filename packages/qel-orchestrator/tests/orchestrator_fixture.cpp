/*
 * Loads a fresh copy of the plug-in into a harness host and turns its tool results into the
 * status, text and details that suites compare. SetUp does the loading unless the suite chose to
 * call load with its own host options. ask and ask_raw pass through call or call_raw, which record
 * a harness failure and hand back a default outcome, and then through answer_of.
 */
#include "orchestrator_fixture.hpp"

namespace qel::orchestrator::testing {

void OrchestratorTest::SetUp() {
  PluginTest::SetUp();
  if (loading_ == Loading::kInSetUp) load();
}

// The plug-in's plan lives as long as it is loaded and the tests of the
// suite share a process: each loads a private copy, so none sees another's plan.
void OrchestratorTest::load(HostOptions options) {
  make_host(std::move(options));
  ASSERT_EQ(load_plugin(QEL_ORCHESTRATOR_PATH, {}, /*fresh_copy=*/true), 0u);
}

ToolOutcome OrchestratorTest::call(const std::string& tool, const Value& arguments,
                                   const CallContext& context) {
  auto outcome = host_->call_tool(tool, arguments, context);
  EXPECT_TRUE(outcome) << outcome.error();
  return outcome ? *outcome : ToolOutcome{};
}

ToolOutcome OrchestratorTest::call_raw(const std::string& tool, const std::string& raw,
                                       const CallContext& context) {
  auto outcome = host_->call_tool_raw(tool, raw, context);
  EXPECT_TRUE(outcome) << outcome.error();
  return outcome ? *outcome : ToolOutcome{};
}

Answer OrchestratorTest::ask(const std::string& tool, const Value& arguments,
                             const std::string& session) {
  CallContext context;
  context.session_id = session;
  return answer_of(call(tool, arguments, context));
}

Answer OrchestratorTest::ask_raw(const std::string& tool, const std::string& raw) {
  return answer_of(call_raw(tool, raw));
}

Answer OrchestratorTest::answer_of(const ToolOutcome& outcome) {
  ToolReply reply = harness::testing::tool_reply(outcome);
  // Only a finished call has its text in content; otherwise reply.text already holds the error
  // message and is kept.
  if (reply.status == 1) reply.text = std::move(reply.content);
  return Answer{reply.status, std::move(reply.text), std::move(reply.details)};
}

// Gives for example "OrchestratorPlan.UpdatesApplyInOrder". Call it only while a test runs, since
// current_test_info is null otherwise.
std::string test_session() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

}  // namespace qel::orchestrator::testing
