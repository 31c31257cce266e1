// qel_harness_session_bench [calls [more_calls]]: what a long session costs
// a tool that reads its state back from the branch on every call, as the
// todo tool does (its type, newest first, limit 1). One script, run by
// qel-harness as a person runs it, adds a todo and toggles it `calls` times,
// each toggle appending a small snapshot; another does the same `more_calls`
// times. A read that costs what it
// returns keeps the time of a call flat as the branch grows, so the ratio of
// the two times stays near the ratio of the calls (4 for 1000 and 4000); a
// read that copies the branch makes it grow with the branch instead.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "qel/json/json.hpp"

namespace {

using qel::json::Value;

// Seconds qel-harness took to run one script of `toggles` todo calls after
// the first, its output thrown away; a negative number when it failed.
double run_toggles(int toggles) {
  Value steps = Value::array();
  steps.push_back({{"call", "todo"}, {"arguments", {{"action", "add"}, {"text", "keep going"}}}});
  for (int i = 0; i < toggles; ++i)
    steps.push_back({{"call", "todo"}, {"arguments", {{"action", "toggle"}, {"id", 0}}}});
  const Value script = {{"host", {{"plugins", Value::array({QEL_TODO_PATH})}}},
                        {"steps", std::move(steps)}};
  char path[] = "/tmp/qel-session-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return -1;
  close(fd);
  std::ofstream(path) << qel::json::write(script);
  const std::string command =
      std::string("'") + QEL_HARNESS_PATH + "' run '" + path + "' >/dev/null";
  const auto start = std::chrono::steady_clock::now();
  const int status = std::system(command.c_str());
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::remove(path);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "qel-harness run of %d todo calls failed\n", toggles + 1);
    return -1;
  }
  return took.count();
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int more_calls = argc > 2 ? std::atoi(argv[2]) : 4 * calls;
  if (calls <= 0 || more_calls <= 0) {
    std::fprintf(stderr, "usage: qel_harness_session_bench [calls [more_calls]]\n");
    return 2;
  }
  const double few = run_toggles(calls);
  const double many = run_toggles(more_calls);
  if (few < 0 || many < 0) return 1;
  const double ratio = many / few;
  const double bound = 1.25 * more_calls / calls;
  std::printf(
      "todo calls in one script: %d took %.3f s (%.0f us a call), %d took %.3f s (%.0f us a "
      "call); ratio %.2f for %.1f times the calls (within %.1f: %s)\n",
      calls, few, 1e6 * few / calls, more_calls, many, 1e6 * many / more_calls, ratio,
      static_cast<double>(more_calls) / calls, bound, ratio <= bound ? "yes" : "no");
  return 0;
}
