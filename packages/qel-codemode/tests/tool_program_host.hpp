#pragma once
// A scripted ToolProgram service for the tests: answers runtime action 30
// through the harness's action override with a catalog of test tools, runs
// their calls in memory and keeps their results as result references.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qel/harness/host.hpp"
#include "qel/json/json.hpp"

namespace qel::codemode::testing {

using json::Value;

struct TestTool {
  std::string name;
  // The tool result {"content", "details", ...} for the given arguments.
  std::function<Value(const Value& arguments)> run;
  bool is_error = false;
  bool terminate = false;
  int polls_running = 0;  // polls answered "running" before "done"
};

class ToolProgramHost {
 public:
  ToolProgramHost();

  void add_tool(TestTool tool);
  // Consulted first for every request; an answer replaces the service's.
  std::function<std::optional<harness::ActionReply>(const Value& request)> intercept;

  harness::HostOptions options();
  std::vector<Value> requests() const;
  std::vector<Value> requests_of(const std::string& op) const;
  // Results still held (not released), by id.
  size_t held_results() const;
  std::string runtime_key = "rk-secret-key";

 private:
  std::optional<harness::ActionReply> serve(uint32_t action, const std::string& request);
  Value answer(const Value& request);

  struct Call {
    std::string tool;
    Value arguments;
    int polls = 0;
  };
  mutable std::mutex lock_;
  std::vector<TestTool> tools_;
  std::vector<Value> requests_;
  std::map<std::string, Call> calls_;
  std::map<std::string, std::string> results_;  // id -> result JSON text
  int next_id_ = 0;
};

// A catalog page as a host granting every capability answers it.
Value list_reply(Value tools, Value next_offset);

// A text tool result.
Value text_result(const std::string& text, const Value& details = nullptr);

}  // namespace qel::codemode::testing
