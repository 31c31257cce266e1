/*
 * Runs one subagent as a child process of the current executable and turns its ending into output
 * text or an error. The task goes in on stdin, and the wait is bounded by a timeout and an
 * optional cancel flag. The ending is then sorted in order: trouble collecting output after the
 * child exited, cancel or timeout of the child itself, and last the exit code. Output is limited
 * twice, per stream while it is read and again for the text handed back, and each limit leaves its
 * own marker.
 */
#include "spawn.hpp"

#include <chrono>
#include <utility>

#include "kit.hpp"
#include "qel/text/utf8.hpp"
#include "qel/text/white_space.hpp"

namespace qel::orchestrator {
namespace {

constexpr std::string_view kStreamMarker = "\n[output truncated]";
constexpr std::string_view kOutputMarker = "\n[subagent output truncated]";

// An empty provider or model counts as not chosen, so no flag is passed with an empty value.
bool given(const std::optional<std::string>& text) {
  return text && !text->empty();
}

platform::Command child_command(const std::string& program, const ChildRunRequest& request) {
  platform::Command command;
  command.program = program;
  command.args = child_arguments(request.provider, request.model);
  // The second variable is the one the guide check looks for, which keeps the orchestration guide
  // out of the child's prompt.
  command.environment_changes = {
      {"QEL_MAX_TURNS_PER_RUN", std::to_string(request.max_turns)},
      {"QEL_ORCHESTRATOR_SUBAGENT", "1"},
  };
  // The task ends where its text does, even where a fork in another host
  // thread holds a copy of the host's end: a socket, shut down once written.
  command.stdin_from = platform::StdinFrom::kStreamSocket;
  return command;
}

}  // namespace

std::vector<std::string> child_arguments(const std::optional<std::string>& provider,
                                         const std::optional<std::string>& model) {
  // The excluded names are the tools this package registers; the list must follow any tool added
  // or renamed there.
  std::vector<std::string> args = {"-p", "--no-session", "--exclude-tools",
                                   "subagent,plan,dispatch"};
  if (given(provider)) args.insert(args.end(), {"--provider", *provider});
  if (given(model)) args.insert(args.end(), {"--model", *model});
  return args;
}

Result<platform::RunOutcome> run_bounded(platform::Child& child, std::string_view input,
                                         uint64_t timeout_seconds,
                                         const std::atomic<bool>* cancel) {
  platform::RunOptions options;
  options.input = input;
  options.timeout = std::chrono::seconds(timeout_seconds);
  options.cancel = cancel;
  options.stdout_cap = kStreamCapBytes;
  options.stderr_cap = kStreamCapBytes;
  // Output may still be arriving when the child exits, so the wait goes on until the pipes are
  // done. A cancel or timeout can therefore strike after the exit, the case collecting_failure
  // picks out.
  options.wait_for_pipes_after_exit = true;
  return platform::run_to_exit(child, options);
}

std::optional<std::string> collecting_failure(const platform::RunOutcome& outcome) {
  // If the child had not exited, the cancel or timeout hit the child itself, and run_child words
  // that error.
  if (!outcome.child_exited) return std::nullopt;
  switch (outcome.end) {
    case platform::RunEnd::kCancelled:
      return "cancelled";
    case platform::RunEnd::kTimedOut:
      return "subagent timed out while collecting output";
    case platform::RunEnd::kExited:
      break;
  }
  return std::nullopt;
}

std::string stream_text(const platform::Collected& stream) {
  // Replacement can lengthen the text, as a single bad byte becomes the three bytes of U+FFFD, so
  // the result may exceed the stream's byte cap.
  std::string text = text::utf8_lossy(stream.bytes);
  if (stream.truncated) text += kStreamMarker;
  return text;
}

std::string truncate_child_output(std::string text) {
  if (text.size() <= kChildOutputCapBytes) return text;
  // The marker is added after the cut, so a truncated text can exceed the cap by the marker's 28
  // bytes.
  std::string cut(cut_at_char_boundary(text, kChildOutputCapBytes));
  cut += kOutputMarker;
  return cut;
}

std::string selection_label(const std::optional<std::string>& provider,
                            const std::optional<std::string>& model) {
  if (provider && model) return *provider + "/" + *model;
  if (provider) return *provider;
  if (model) return *model;
  return "-";
}

std::string child_exit_error(int exit_code, const std::optional<std::string>& provider,
                             const std::optional<std::string>& model, std::string_view text) {
  std::string message = "subagent exited with " + std::to_string(exit_code) +
                        " (selection=" + selection_label(provider, model) + "):\n";
  message += text;
  return message;
}

std::string_view trim_end_white_space(std::string_view text) {
  const std::string_view trimmed = text::trim_unicode_whitespace(text);
  // An empty view need not point into `text`, so the pointer subtraction below is done only for a
  // non-empty one.
  if (trimmed.empty()) return text.substr(0, 0);
  // Keeps leading white space: for "  ab \n" the trimmed part starts at offset 2 and is 2 long, so
  // the first 4 bytes remain.
  return text.substr(0, static_cast<size_t>(trimmed.data() - text.data()) + trimmed.size());
}

ChildRunOutcome run_child(const ChildRunRequest& request) {
  auto program = platform::current_executable();
  if (!program) return fail("cannot resolve the qel executable: " + program.error());
  // Checked before the start, so a call already cancelled launches no process.
  if (request.cancel != nullptr && request.cancel->load()) return fail("cancelled");

  auto child = platform::start(child_command(*program, request));
  if (!child) return fail("failed to start subagent `" + *program + "`: " + child.error());
  auto run = run_bounded(*child, request.task, request.timeout_seconds, request.cancel);
  if (!run) return fail("failed while waiting for subagent: " + run.error());
  // Must come before the switch, which would otherwise report a child that had exited as cancelled
  // or timed out itself.
  if (auto failure = collecting_failure(*run)) return fail(std::move(*failure));
  switch (run->end) {
    case platform::RunEnd::kCancelled:
      return fail("subagent cancelled");
    case platform::RunEnd::kTimedOut:
      return fail("subagent timed out after " + std::to_string(request.timeout_seconds) + "s");
    case platform::RunEnd::kExited:
      break;
  }

  std::string text = stream_text(run->out);
  // On success stderr is left out of the answer; it is used only to explain a failure.
  if (run->exit_code == 0) return truncate_child_output(std::move(text));
  const std::string err = stream_text(run->err);
  if (!text::is_blank(err)) {
    text += "\n[stderr]\n";
    text += trim_end_white_space(err);
  }
  // The cap covers stdout and stderr together and keeps the front, so long stdout can push the
  // stderr part out. The line with exit code and selection is added afterwards and is never cut.
  return fail(child_exit_error(run->exit_code, request.provider, request.model,
                               truncate_child_output(std::move(text))));
}

}  // namespace qel::orchestrator
