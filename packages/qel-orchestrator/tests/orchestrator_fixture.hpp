#pragma once
// The shared fixture of the orchestrator suites: the plug-in loaded into a
// fresh harness host, and helpers that call its tools and read their
// results.
#include <gtest/gtest.h>

#include <string>

#include "qel/harness/host.hpp"
#include "qel/harness/plugin_fixture.hpp"
#include "qel/json/json.hpp"

namespace qel::orchestrator::testing {

using harness::Value;

// A finished call as the model sees it.
struct Answer {
  uint32_t status = 0;  // 1 done, 2 failed
  std::string text;     // the result's text block, or the error message
  Value details;        // the result's details (null when none)
};

class OrchestratorTest : public harness::testing::PluginTest {
 protected:
  void SetUp() override { ASSERT_EQ(load_plugin(QEL_ORCHESTRATOR_PATH), 0u); }

  // Calls `tool` with `arguments` (and the harness's __qel, whose sessionId
  // is `session`) and waits for its final answer.
  Answer call(const std::string& tool, const Value& arguments, const std::string& session) {
    harness::CallContext context;
    context.session_id = session;
    return finish(host_->call_tool(tool, arguments, context));
  }
  // The same with the argument text sent byte for byte.
  Answer call_raw(const std::string& tool, const std::string& text) {
    return finish(host_->call_tool_raw(tool, text));
  }

  static Answer finish(const Result<harness::ToolOutcome>& outcome) {
    Answer answer;
    if (!outcome) {
      ADD_FAILURE() << outcome.error();
      return answer;
    }
    answer.status = outcome->status;
    if (answer.status != 1) {
      answer.text = outcome->text;
      return answer;
    }
    auto parsed = json::parse(outcome->text);
    if (!parsed) {
      ADD_FAILURE() << "result is not JSON: " << outcome->text;
      return answer;
    }
    answer.text = (*parsed)["content"][0]["text"].get<std::string>();
    if (parsed->contains("details")) answer.details = (*parsed)["details"];
    return answer;
  }
};

// A session id of the test's own, so that the process-wide plan state never
// carries one test's graph into another.
std::string test_session();

}  // namespace qel::orchestrator::testing
