#pragma once
// The process-wide plan-mode state, the host calls it makes and the two
// tool-set swaps.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qel/json/json.hpp"
#include "qel/result.hpp"
#include "qel/sdk/abi.hpp"

namespace qel::plan {

struct PlanModeState {
  bool active = false;
  std::optional<std::string> plan;
  std::optional<std::vector<std::string>> saved_tools;
};

// Recursive so that a host calling back into the plug-in on the same thread
// during a swap can still read the state; the swaps themselves refuse to
// nest (see enter_plan_mode).
using StateLock = std::unique_lock<std::recursive_mutex>;
StateLock lock_state();
// Valid only while a StateLock is held.
PlanModeState& state();

// Keeps the first table handed over; later calls leave it alone.
void keep_host_table(const abi::ToolHostTable* table);

inline constexpr abi::RuntimeAction kSendUserMessage = abi::RuntimeAction::SendUserMessage;
inline constexpr abi::RuntimeAction kAppendEntry = abi::RuntimeAction::AppendEntry;
inline constexpr abi::RuntimeAction kGetActiveTools = abi::RuntimeAction::GetActiveTools;
inline constexpr abi::RuntimeAction kSetActiveTools = abi::RuntimeAction::SetActiveTools;
inline constexpr abi::RuntimeAction kGetSessionBranch = abi::RuntimeAction::GetSessionBranch;

// Always with the kept table's runtime_ctx.
Result<json::Value> call_runtime_action(abi::RuntimeAction action, const json::Value& request);

// true: the mode changed now; false: it already was as asked.
Result<bool> enter_plan_mode();
Result<bool> leave_plan_mode();

extern "C" uint32_t restore_plan_state(const abi::HostEvent* event, void* user) noexcept;

std::string plan_status_text(const std::optional<std::string>& plan, bool active);
std::string current_plan_status();

}  // namespace qel::plan
