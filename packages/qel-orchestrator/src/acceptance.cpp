/*
 * Decides whether a node whose child run succeeded also passes its own checks.
 * accept_batch_results looks up each node's checks in the snapshot and stores the text of a
 * failure in the outcome. The file check comes first, so a missing file means the verify command
 * never starts. The command runs as a child process bounded by the node's timeout and the cancel
 * flag, and its output is used just to explain a failure.
 */
#include "acceptance.hpp"

#include <filesystem>
#include <system_error>

#include "kit.hpp"
#include "qel/text/white_space.hpp"

namespace qel::orchestrator {
namespace {

constexpr size_t kDetailCapBytes = 2000;

// The error_code overloads report file system errors without throwing. A directory at the path
// passes as well as a file does.
bool path_exists(const std::string& expect_file) {
  std::filesystem::path path(expect_file);
  if (path.is_relative()) {
    std::error_code error;
    auto cwd = std::filesystem::current_path(error);
    if (!error) path = cwd / path;
  }
  std::error_code error;
  return std::filesystem::exists(std::filesystem::status(path, error));
}

std::optional<std::string> run_verification(const std::string& verify, uint64_t timeout_seconds,
                                            const std::atomic<bool>* cancel) {
  if (cancel != nullptr && cancel->load()) return "cancelled";
  // The command line is the node's own shell command, run as written.
  auto child = platform::start(platform::shell_command(verify));
  if (!child) return "could not run verification command: " + child.error();
  auto run = run_bounded(*child, {}, timeout_seconds, cancel);
  if (!run) return "verification wait failed: " + run.error();
  if (auto failure = collecting_failure(*run)) return failure;
  switch (run->end) {
    case platform::RunEnd::kCancelled:
      return "verification cancelled";
    case platform::RunEnd::kTimedOut:
      return "verification timed out after " + std::to_string(timeout_seconds) + "s";
    case platform::RunEnd::kExited:
      break;
  }
  if (run->exit_code == 0) return std::nullopt;
  const std::string err = stream_text(run->err);
  // Standard output stands in when standard error holds nothing but white space, so a test runner
  // that reports on stdout still gives a useful message.
  const std::string output = text::is_blank(err) ? stream_text(run->out) : err;
  return "verification command failed: " + verify + ": " + verification_detail(output);
}

}  // namespace

std::string verification_detail(std::string_view text) {
  // The size is measured before trimming: 2001 bytes are cut and marked even if the last ones are
  // blanks.
  if (text.size() <= kDetailCapBytes) return std::string(text::trim_unicode_whitespace(text));
  std::string detail(trim_end_white_space(cut_at_char_boundary(text, kDetailCapBytes)));
  return detail + "\xE2\x80\xA6";
}

std::optional<std::string> check_node_acceptance(const std::optional<std::string>& expect_file,
                                                 const std::optional<std::string>& verify,
                                                 uint64_t timeout_seconds,
                                                 const std::atomic<bool>* cancel) {
  if (expect_file && !path_exists(*expect_file)) {
    return "expected file was not produced: " + *expect_file;
  }
  if (verify) return run_verification(*verify, timeout_seconds, cancel);
  return std::nullopt;
}

void accept_batch_results(std::vector<NodeOutcome>& outcomes, const PlanNodes& snapshot,
                          const std::atomic<bool>* cancel) {
  for (NodeOutcome& outcome : outcomes) {
    if (!outcome.run) continue;
    const PlanNode* node = find_plan_node(snapshot, outcome.id);
    if (node == nullptr) continue;
    // Once cancel is set, each remaining node that reaches its verify command fails with
    // "cancelled", while a node without one is still judged by its file.
    outcome.acceptance_failure =
        check_node_acceptance(node->expect_file, node->verify, node->timeout_seconds, cancel);
  }
}

}  // namespace qel::orchestrator
