/*
 * Wraps a command in a call of the sandboxing program and runs it to its end under a time limit,
 * handing failures to start back as errors.
 */
#include "qel/platform/testing/sandboxed_run.hpp"

namespace qel::platform::testing {

Command sandboxed_command(const std::string& sandboxed, const std::vector<std::string>& filters,
                          const std::vector<std::string>& command) {
  Command sandboxed_program;
  sandboxed_program.program = sandboxed;
  sandboxed_program.args = filters;
  // Parts the filters from the program: filters {"clone", "kill"} and command {"ls", "-l"} give
  // the arguments clone kill -- ls -l.
  sandboxed_program.args.push_back("--");
  sandboxed_program.args.insert(sandboxed_program.args.end(), command.begin(), command.end());
  return sandboxed_program;
}

Result<RunOutcome> run_sandboxed(const std::string& sandboxed,
                                 const std::vector<std::string>& filters,
                                 const std::vector<std::string>& command,
                                 std::chrono::milliseconds timeout) {
  auto started = start(sandboxed_command(sandboxed, filters, command));
  if (!started) return started.error_in("start " + sandboxed);
  RunOptions options;
  options.timeout = timeout;
  return run_to_exit(*started, options);
}

}  // namespace qel::platform::testing
