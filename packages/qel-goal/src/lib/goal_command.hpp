#pragma once
// The `goal` command: its grammar, its reply texts and the start of a
// command-started goal run.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qel/result.hpp"
#include "qel/sdk/abi.hpp"

namespace qel::goal {

// The reply text for the trimmed argument text; failures are reply text too.
std::string run_goal_command(std::string_view args);

// Milliseconds: a bare integer counts minutes, else digits with the units
// s, m, h and d ("1h30m"); saturates at the signed 64-bit limits.
Result<int64_t> parse_duration(std::string_view text);

struct StartArguments {
  std::string title;
  std::optional<std::string> notes;
};
// Title words up to "--notes" or "-n"; the notes run until a word that
// starts with two hyphens.
StartArguments parse_start_arguments(std::string_view text);

// Records a goal without budgets, writes it with its goal message and
// sends the first work message from the thread "qel-goal-start".
Result<std::string> start_goal_run(std::string_view title, std::string_view notes);

// The registered handler's body: reads {"args": text}, runs the command
// with the command's context, delivers notices and writes the reply.
uint32_t goal_command_handler(const abi::HostStr* input, abi::HostStr* reply, void* ctx);

}  // namespace qel::goal
