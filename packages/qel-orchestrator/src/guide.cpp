/*
 * Decides whether a system prompt gets the fixed orchestration advice appended, and builds the
 * JSON reply that carries the longer prompt. The hook turns the host's request into a text view,
 * the reply builder asks the enabling check first and parses the request only on a yes, and the
 * finished text goes back through the host's slot. The check asks three sources in strict order:
 * the child-run variable, the explicit switch, then the goal file. Nothing is cached between
 * calls, so a changed variable or goal file takes effect at the next prompt.
 */
#include "guide.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "qel/json/json.hpp"
#include "qel/json/member.hpp"
#include "qel/sdk/guard.hpp"
#include "qel/sdk/reply_slot.hpp"
#include "qel/text/ascii.hpp"
#include "qel/text/white_space.hpp"

namespace qel::orchestrator {

namespace {

// The first line must stay identical to kGuideMarker. The repeat check searches for that marker,
// so a heading changed only here would let the guide be appended again to a prompt that already
// has it.
constexpr std::string_view kGuide =
    "## Subagent orchestration\n"
    "\n"
    "For work that has several steps, or steps that can run in parallel, use the\n"
    "`plan` and `dispatch` tools instead of doing everything inline:\n"
    "\n"
    "1. `plan` with action=set: write the task graph as nodes, each with an `id`, a\n"
    "   self-contained `task`, and its `deps`.\n"
    "2. `dispatch`: run the current ready wave. Nodes whose dependencies are done run\n"
    "   in parallel (up to `maxParallel`).\n"
    "3. Read the results, then `plan` with action=update (add/remove/re-dep/reset\n"
    "   nodes) and `dispatch` again until the goal is met.\n"
    "\n"
    "A subagent starts fresh and cannot see this conversation, so each node's `task`\n"
    "must contain everything it needs. Prefer this over hand-rolling the whole\n"
    "workflow with `bash`.";

// The variable's value when it is set to valid UTF-8; none otherwise.
std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  // An empty value is well-formed and is returned as an empty string, so a variable set to nothing
  // still counts as present.
  if (text::first_ill_formed(text)) return std::nullopt;
  return text;
}

// Three answers, not two: none means no usable choice was made and leaves the decision to the goal
// file. " ON " is trimmed and lowercased to "on" and gives true, while "maybe" or a blank value
// gives none.
std::optional<bool> guide_switch() {
  auto value = environment_text("QEL_ORCHESTRATOR_GUIDE");
  if (!value) return std::nullopt;
  const std::string word = text::ascii_lowercase(text::trim_unicode_whitespace(*value));
  if (word == "1" || word == "on" || word == "yes" || word == "true") return true;
  if (word == "0" || word == "no" || word == "off" || word == "false") return false;
  return std::nullopt;
}

// Whether the goal file in the working directory holds a goal whose status
// is "active". Every failure reads as no.
bool project_goal_active() {
  // The error_code form keeps a vanished working directory from throwing; it reads as no active
  // goal.
  std::error_code error;
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  if (error) return false;
  std::ifstream file(cwd / ".qel" / "goals.json", std::ios::binary);
  if (!file) return false;
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad() || text::first_ill_formed(bytes)) return false;
  auto goals = json::parse(bytes);
  if (!goals) return false;
  const json::Value* active = json::object_member(*goals, "active");
  // A missing status falls back to "", which cannot equal "active", so it also reads as no.
  return active != nullptr && json::string_member_or(*active, "status", "") == "active";
}

}  // namespace

std::string_view orchestration_guide() {
  return kGuide;
}

bool orchestration_guide_enabled() {
  // Every child run has it set: presence alone counts.
  if (environment_text("QEL_ORCHESTRATOR_SUBAGENT")) return false;
  // An explicit false is returned as it is, so "off" wins even while a goal is active.
  if (auto chosen = guide_switch()) return *chosen;
  return project_goal_active();
}

std::string extend_system_prompt(std::string_view request) {
  if (!orchestration_guide_enabled()) return "{}";
  // Ill-formed UTF-8 inside a string becomes U+FFFD, so the prompt stays
  // text; outside strings it still fails the read.
  auto parsed = json::parse(text::utf8_lossy(request));
  if (!parsed) return "{}";
  // Without a systemPrompt string the prompt is empty, and the reply is then two newlines followed
  // by the guide.
  const std::string prompt = json::string_member_or(*parsed, "systemPrompt", "");
  if (prompt.find(kGuideMarker) != std::string::npos) return "{}";
  json::Value reply = json::Value::object();
  reply["systemPrompt"] = prompt + "\n\n" + std::string(kGuide);
  return json::write(reply);
}

extern "C" uint32_t prompt_hook(const abi::HostStr* request, abi::HostStr* reply) noexcept {
  return sdk::contained(1, [&]() -> uint32_t {
    // A null request, null pointer or zero length all leave the view empty, so no null pointer is
    // ever paired with a length.
    std::string_view bytes;
    if (request != nullptr && request->ptr != nullptr && request->len != 0) {
      bytes = std::string_view(request->ptr, request->len);
    }
    // The reply is finished before the slot is touched, so a throw while building it leaves the
    // slot as the host passed it.
    std::string text = extend_system_prompt(bytes);
    sdk::ReplyHolder holder{reply, false};
    (void)sdk::set_reply_slot(holder, std::move(text));
    return 0;
  });
}

}  // namespace qel::orchestrator
