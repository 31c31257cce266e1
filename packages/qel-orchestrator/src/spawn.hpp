#pragma once
// Child runs of the host program: one bounded task handed to a fresh,
// session-less instance of the program that loaded this plug-in. Every
// child runs in its own process group, which is killed with every
// descendant when the run ends by any path, so nothing the child started
// outlives the run (one that called setsid included).
//
// Also the pieces the acceptance checks share with a child run: one run of
// a started process under a deadline and the cancel flag, and the text of
// one captured stream.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qel/platform/process.hpp"
#include "qel/platform/run.hpp"
#include "qel/result.hpp"

namespace qel::orchestrator {

// Each captured stream keeps its first 40000 bytes; a child run's result is
// cut to 40000 bytes at a character boundary.
inline constexpr size_t kStreamCapBytes = 40000;
inline constexpr size_t kChildOutputCapBytes = 40000;

struct ChildRunRequest {
  std::string task;  // written unchanged to the child's standard input
  uint64_t max_turns = 8;
  uint64_t timeout_seconds = 300;
  std::optional<std::string> provider;  // passed only when non-empty
  std::optional<std::string> model;     // passed only when non-empty
  // The calling tool call's flag, only read; may be null.
  const std::atomic<bool>* cancel = nullptr;
};

// The child's output (it exited 0), or the error text of every other ending.
using ChildRunOutcome = Result<std::string>;

// Blocks for the whole run: at most timeout_seconds plus the time to start
// and to kill the child's group.
ChildRunOutcome run_child(const ChildRunRequest& request);

// The argument list a child run gets after the program.
std::vector<std::string> child_arguments(const std::optional<std::string>& provider,
                                         const std::optional<std::string>& model);

// Runs a started child to its end: feeds `input`, keeps kStreamCapBytes of
// each output stream, waits in slices of at most 100 ms for its exit and
// then for its pipes to close (a descendant may hold them), under
// `timeout_seconds` and the cancel flag. The group is killed and the child
// reaped on every path.
Result<platform::RunOutcome> run_bounded(platform::Child& child, std::string_view input,
                                         uint64_t timeout_seconds, const std::atomic<bool>* cancel);

// The failure of a bounded run that ended while only its pipes were still
// awaited ("cancelled", "subagent timed out while collecting output");
// none for every other ending.
std::optional<std::string> collecting_failure(const platform::RunOutcome& outcome);

// A stream's bytes as text (ill-formed UTF-8 repaired), with
// "\n[output truncated]" after them when bytes past the cap were dropped.
std::string stream_text(const platform::Collected& stream);

// The text cut at the largest character boundary at or below 40000 bytes,
// followed by "\n[subagent output truncated]"; a text that fits stays whole.
std::string truncate_child_output(std::string text);

// "provider/model", the provider alone, the model alone, or "-".
std::string selection_label(const std::optional<std::string>& provider,
                            const std::optional<std::string>& model);

// "subagent exited with {code} (selection={label}):\n{text}".
std::string child_exit_error(int exit_code, const std::optional<std::string>& provider,
                             const std::optional<std::string>& model, std::string_view text);

// `text` without trailing Unicode White_Space.
std::string_view trim_end_white_space(std::string_view text);

}  // namespace qel::orchestrator
