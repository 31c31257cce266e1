/*
 * Turns the JSON arguments of a call into a DelegateArgs, or into the text of the first rule
 * broken. A task or role out of bounds is refused, while the two numbers are never refused, only
 * clamped or defaulted.
 */
#include "delegate_args.hpp"

#include "qel/json/member.hpp"
#include "qel/json/value.hpp"
#include "qel/text/white_space.hpp"

namespace qel::subagents {
namespace {

constexpr size_t kMaxTaskBytes = 20000;
constexpr size_t kMaxRoleBytes = 200;

// A non-negative integer literal clamped to [low, high]; anything else
// (absent, negative, fractional, another type) gives the fallback.
uint64_t clamped(const json::Value* value, uint64_t low, uint64_t high, uint64_t fallback) {
  if (value == nullptr || !value->is_number_unsigned()) return fallback;
  const uint64_t number = value->get<uint64_t>();
  return number < low ? low : number > high ? high : number;
}

}  // namespace

Result<DelegateArgs> parse_delegate_args(const json::Value& arguments) {
  const std::string* task = json::string_member(arguments, "task");
  if (task == nullptr) return fail("missing string parameter `task`");
  DelegateArgs args;
  args.task = *task;
  // The size counts bytes, not characters: 20000 passes and 20001 fails.
  if (args.task.size() > kMaxTaskBytes || text::is_blank(args.task))
    return fail("task must contain 1-20000 bytes");

  std::string role = "worker";
  // A role of another type leaves "worker" in place, but a blank string trims to empty and is
  // refused.
  if (const std::string* given = json::string_member(arguments, "role")) role = *given;
  args.role = std::string(text::trim_unicode_whitespace(role));
  if (args.role.empty() || args.role.size() > kMaxRoleBytes)
    return fail("role must contain 1-200 bytes");

  args.max_turns = clamped(json::find_member(arguments, "maxTurns"), 1, 32, 8);
  // 5000 becomes 1800 and 0 becomes 10, while -1 or 2.5 gives 300.
  args.timeout_seconds = clamped(json::find_member(arguments, "timeoutSeconds"), 10, 1800, 300);
  return args;
}

}  // namespace qel::subagents
