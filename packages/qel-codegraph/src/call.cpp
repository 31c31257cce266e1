#include "call.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "qel/json/member.hpp"
#include "qel/json/writer.hpp"
#include "qel/platform/os_error.hpp"
#include "qel/platform/process.hpp"
#include "qel/platform/run.hpp"
#include "qel/text/utf8.hpp"
#include "qel/text/white_space.hpp"
#include "result_text.hpp"
#include "session.hpp"

namespace qel::codegraph {
namespace {

constexpr std::string_view kProgram = "codegraph";
constexpr std::chrono::milliseconds kExitGrace{1000};

Result<std::string> current_directory() {
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) {
    return fail("cannot resolve current directory", platform::os_error_text(errno));
  }
  std::string text = cwd;
  std::free(cwd);
  return text;
}

// The trimmed projectPath when it is a non-blank string, else the host
// process's own directory (never the host's notion of a session directory).
Result<std::string> project_directory(const json::Value& arguments) {
  if (const std::string* given = json::string_member(arguments, "projectPath")) {
    const std::string_view trimmed = text::trim_unicode_whitespace(*given);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return current_directory();
}

bool is_directory(const std::string& path) {
  // A NUL would cut the name the system sees short.
  if (path.find('\0') != std::string::npos) return false;
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

Result<std::string> locate_codegraph() {
  auto found = platform::find_on_host_path(std::string(kProgram));
  if (!found) return fail("codegraph command not found; install " QEL_CODEGRAPH_PACKAGE);
  return found;
}

// An index step's error output is kept only so far, like every other
// program's output, however much the step writes.
constexpr size_t kIndexStderrCap = 64 * 1024;
constexpr std::string_view kCutMarker = "\n[truncated]";

std::string index_step_stderr(const platform::Collected& err) {
  if (!err.truncated) return text::utf8_lossy(err.bytes);
  std::string kept = text::utf8_lossy(
      std::string_view(err.bytes).substr(0, text::utf8_prefix_length(err.bytes, err.bytes.size())));
  kept += kCutMarker;
  return kept;
}

constexpr std::string_view kCancelledText = "codegraph request cancelled";

// init or sync, run to its end with no time limit, or until the call is
// cancelled, which ends the step's whole process tree at once; failures
// carry the program's cleaned error output.
Status run_index_step(std::string_view step, const std::string& project_dir,
                      const sdk::CancelFlag& cancel) {
  if (cancel->load()) return fail(std::string(kCancelledText));
  auto program = locate_codegraph();
  if (!program) return std::move(program).take_error();
  platform::Command command;
  command.program = std::move(*program);
  command.args = {std::string(step), project_dir};
  command.working_directory = project_dir;
  command.stdin_from = platform::StdinFrom::kNullDevice;
  const std::string run_failed = "failed to run codegraph " + std::string(step);
  auto child = platform::start(command);
  if (!child) return fail(run_failed, child.error());
  platform::RunOptions options;
  options.stdout_cap = 0;
  options.stderr_cap = kIndexStderrCap;
  options.cancel = cancel.get();
  auto outcome = platform::run_to_exit(*child, options);
  if (!outcome) return fail(run_failed, outcome.error());
  if (outcome->end == platform::RunEnd::kCancelled) return fail(std::string(kCancelledText));
  if (outcome->exit_code != 0) {
    return fail("codegraph " + std::string(step) +
                " failed: " + clean_error_output(index_step_stderr(outcome->err)));
  }
  return ok_status();
}

Result<std::string> serve_and_ask(sdk::WorkerCall& call, std::string_view tool_name,
                                  const std::string& project_dir) {
  if (call.cancelled()) return fail(std::string(kCancelledText));
  auto program = locate_codegraph();
  if (!program) return std::move(program).take_error();
  platform::Command command;
  command.program = std::move(*program);
  command.args = {"serve", "--mcp", "--path", project_dir};
  command.working_directory = project_dir;
  // A socket, so that ending the input reaches the server even where a
  // fork in another host thread holds a copy of the host's end.
  command.stdin_from = platform::StdinFrom::kStreamSocket;
  auto started = platform::start(command);
  if (!started) return fail("failed to start CodeGraph MCP server", started.error());
  platform::Child& server = *started;
  if (!server.stdin_pipe()) return fail("CodeGraph MCP stdin is unavailable");
  if (!server.stdout_pipe()) return fail("CodeGraph MCP stdout is unavailable");
  if (!server.stderr_pipe()) return fail("CodeGraph MCP stderr is unavailable");
  platform::UniqueFd server_stdin = std::move(server.stdin_pipe());
  ServerReaders readers(std::move(server.stdout_pipe()), std::move(server.stderr_pipe()));
  const SessionInput input{
      project_dir,         server_stdin.get(),
      &readers.lines(),    Clock::now() + std::chrono::seconds(kSessionSeconds),
      &call.cancel_flag(), tool_name,
      &call.arguments()};
  auto outcome = codegraph_mcp_session(input);
  // The server's whole group goes (the npm shim runs the server as its own
  // child), so both readers reach the end of their streams and the capture
  // is complete before it is read.
  platform::end_input(server_stdin);
  // A server told nothing more leaves on its own and gives up its index
  // lock; one killed at once can leave that lock to a child still being
  // reaped, and the next call's server then refuses to start. So it gets a
  // short grace before its group is killed, unless the call was cancelled.
  if (!call.cancel_flag()->load()) (void)server.wait_for(kExitGrace);
  server.close();
  readers.join();
  if (!outcome) return fail(redact_server_stderr(outcome.error(), readers.capture()));
  return outcome;
}

std::string text_result(const std::string& text) {
  json::Value item = json::Value::object();
  item["type"] = "text";
  item["text"] = text;
  json::Value result = json::Value::object();
  result["content"] = json::Value::array({std::move(item)});
  return json::write(result);
}

}  // namespace

sdk::ToolOutcome run_codegraph_call(sdk::WorkerCall& call, std::string_view tool_name) {
  if (call.cancelled()) return sdk::ToolOutcome::failure(std::string(kCancelledText));
  auto project_dir = project_directory(call.arguments());
  if (!project_dir) return sdk::ToolOutcome::failure(project_dir.error());
  if (!project_dir->starts_with('/')) {
    return sdk::ToolOutcome::failure("CodeGraph projectPath must be an absolute path");
  }
  if (!is_directory(*project_dir)) {
    return sdk::ToolOutcome::failure("CodeGraph projectPath is not an accessible directory: " +
                                     text::utf8_lossy(*project_dir));
  }
  if (!is_directory(*project_dir + "/.codegraph")) {
    if (auto init = run_index_step("init", *project_dir, call.cancel_flag()); !init) {
      return sdk::ToolOutcome::failure(init.error());
    }
  }
  if (auto sync = run_index_step("sync", *project_dir, call.cancel_flag()); !sync) {
    return sdk::ToolOutcome::failure(sync.error());
  }
  auto text = serve_and_ask(call, tool_name, *project_dir);
  if (!text) return sdk::ToolOutcome::failure(text.error());
  return sdk::ToolOutcome::success(text_result(*text));
}

}  // namespace qel::codegraph
