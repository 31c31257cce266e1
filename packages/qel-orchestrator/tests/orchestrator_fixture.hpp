#pragma once
// The fixture every orchestrator suite stands on: the plug-in loaded into a
// harness host through the shared plug-in fixture, calls of its tools, and
// readers of their results. The child-run suites add their pieces on top
// (child_run_support.hpp).
#include <gtest/gtest.h>

#include <string>

#include "qel/harness/host.hpp"
#include "qel/harness/plugin_fixture.hpp"
#include "qel/json/json.hpp"

namespace qel::orchestrator::testing {

using harness::CallContext;
using harness::HostOptions;
using harness::ToolOutcome;
using harness::Value;

// The mark a cut text ends with.
inline constexpr const char* kEllipsis = "\xE2\x80\xA6";

// A finished call as the model sees it.
struct Answer {
  uint32_t status = 0;  // 1 done, 2 failed
  std::string text;     // the result's text block, or the error message
  Value details;        // the result's details (null when none)
};

using harness::testing::tool_reply;
using harness::testing::ToolReply;

class OrchestratorTest : public harness::testing::PluginTest {
 protected:
  // Suites that choose their host's options load the plug-in themselves
  // (load(options)); the others get it loaded by SetUp.
  enum class Loading { kInSetUp, kBySuite };
  explicit OrchestratorTest(Loading loading = Loading::kInSetUp) : loading_(loading) {}

  void SetUp() override;

  // A new host with `options`, the plug-in loaded into it.
  void load(HostOptions options = {});

  // One whole call; a harness failure fails the test.
  ToolOutcome call(const std::string& tool, const Value& arguments,
                   const CallContext& context = {});
  // The same with the argument text sent byte for byte.
  ToolOutcome call_raw(const std::string& tool, const std::string& raw,
                       const CallContext& context = {});

  // A call whose __qel carries `session` as its sessionId, read as the
  // model reads its answer.
  Answer ask(const std::string& tool, const Value& arguments, const std::string& session);
  Answer ask_raw(const std::string& tool, const std::string& raw);

  static Answer answer_of(const ToolOutcome& outcome);

 private:
  Loading loading_;
};

// A session id of the test's own, so that the process-wide plan state never
// carries one test's graph into another.
std::string test_session();

}  // namespace qel::orchestrator::testing
