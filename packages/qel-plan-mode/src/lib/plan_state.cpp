/*
 * Holds one plan-mode state for the whole process and swaps the host's active tools when the mode
 * is entered or left. Both swaps lock the state, make their host calls and change memory only once
 * these have succeeded; then they append a session entry outside that lock. On session events the
 * restore handler reads such entries back and sets memory from the last one. The host is reached
 * through the kept table, so keep_host_table has to run before any of this can work.
 */
#include "plan_state.hpp"

#include <atomic>
#include <thread>

#include "qel/json/member.hpp"
#include "qel/sdk/events.hpp"
#include "qel/sdk/guard.hpp"
#include "qel/sdk/kept_table.hpp"
#include "qel/sdk/runtime_action.hpp"
#include "qel/text/white_space.hpp"

namespace qel::plan {

namespace {

std::recursive_mutex& state_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

PlanModeState& state_cell() {
  static PlanModeState cell;
  return cell;
}

sdk::OnceTable& kept_table() {
  static sdk::OnceTable table;
  return table;
}

// The thread whose swap waits for the host, so that a nested call from the
// host on that thread neither deadlocks nor swaps twice. A swap holds the
// state's lock, so there is at most one; other threads wait for the lock.
// (No thread_local: the leak checker misreads the dynamic TLS of a library
// loaded and unloaded many times.)
std::atomic<std::thread::id>& swapping_thread() {
  static std::atomic<std::thread::id> id{};
  return id;
}

// True only on the thread that is swapping. Another thread gets false and goes on to wait for the
// lock.
bool swap_in_progress() {
  return swapping_thread().load() == std::this_thread::get_id();
}

// Made only while the state's lock is held, so one swap cannot overwrite the mark of another. The
// destructor clears it on every way out, early error returns included; a default id matches no
// running thread.
class SwapMark {
 public:
  SwapMark() { swapping_thread().store(std::this_thread::get_id()); }
  ~SwapMark() { swapping_thread().store(std::thread::id()); }
  SwapMark(const SwapMark&) = delete;
  SwapMark& operator=(const SwapMark&) = delete;
};

constexpr const char* kBusy = "plan mode is busy; try again";

// The complete set while planning, sent in place of the earlier one. plan_mode_complete has to be
// in it, as the planning texts ask for that tool to be called.
const std::vector<std::string>& plan_mode_tools() {
  static const std::vector<std::string> tools = {"read", "bash", "docs", "plan_mode_complete"};
  return tools;
}

// Sends the whole list rather than a difference. Only failure is passed on; the content of a
// successful reply is not looked at.
Status set_active_tools(const std::vector<std::string>& tools) {
  json::Value request = json::Value::object();
  request["tools"] = json::Value::array();
  for (const std::string& tool : tools) request["tools"].push_back(tool);
  auto reply = call_runtime_action(kSetActiveTools, request);
  if (!reply) return std::move(reply).take_error();
  return ok_status();
}

// A refused write is dropped on purpose: memory has already moved on and
// the branch keeps its earlier entry.
void append_plan_entry(bool active, const std::optional<std::string>& plan) {
  // restore_plan_state looks for these same names, so both must change together. A missing plan is
  // written as null, which reads back as no plan.
  json::Value entry = json::Value::object();
  entry["customType"] = "plan-mode";
  entry["data"] = json::Value::object();
  entry["data"]["active"] = active;
  entry["data"]["plan"] = plan ? json::Value(*plan) : json::Value(nullptr);
  (void)call_runtime_action(kAppendEntry, entry);
}

// One entry that is not a string fails the whole list: a shortened list would be saved and later
// handed back as the full tool set.
Result<std::vector<std::string>> fetched_tools(const json::Value& reply) {
  const json::Value* found = json::array_member(reply, "tools");
  if (found == nullptr) return fail("runtime did not return an active tool list");
  std::vector<std::string> tools;
  for (const json::Value& tool : *found) {
    if (!tool.is_string()) return fail("active tool list contains a non-string value");
    tools.push_back(tool.get<std::string>());
  }
  return tools;
}

}  // namespace

// The lock lasts as long as the returned object, so the caller has to keep it in a variable while
// using state().
StateLock lock_state() {
  return StateLock(state_mutex());
}

PlanModeState& state() {
  return state_cell();
}

void keep_host_table(const abi::ToolHostTable* table) {
  kept_table().keep(table);
}

Result<json::Value> call_runtime_action(abi::RuntimeAction action, const json::Value& request) {
  static const sdk::RuntimeTexts texts{"plan mode runtime is unavailable",
                                       sdk::FailureWording::Named};
  return sdk::call_runtime_action(kept_table().link(), action, request, texts);
}

Result<bool> enter_plan_mode() {
  // Has to come before the lock: the mutex is recursive and would let a nested call on the
  // swapping thread straight through.
  if (swap_in_progress()) return fail(kBusy);
  {
    StateLock lock = lock_state();
    if (state().active) return false;
    SwapMark mark;
    // The current tools must be read before they are replaced, or leaving would bring back the
    // planning set.
    auto reply = call_runtime_action(kGetActiveTools, json::Value::object());
    if (!reply) return std::move(reply).take_error();
    auto fetched = fetched_tools(*reply);
    if (!fetched) return std::move(fetched).take_error();
    if (Status set = set_active_tools(plan_mode_tools()); !set) return std::move(set).take_error();
    // Reached only after both host calls succeeded, so a failure above leaves the state as it was.
    // Entering also drops the previous plan.
    state().saved_tools = std::move(*fetched);
    state().active = true;
    state().plan.reset();
  }
  // The block has ended, so the mark is cleared and a call the host makes from here is not turned
  // away as busy.
  append_plan_entry(true, std::nullopt);
  return true;
}

Result<bool> leave_plan_mode() {
  if (swap_in_progress()) return fail(kBusy);
  std::optional<std::string> plan;
  {
    StateLock lock = lock_state();
    if (!state().active) return false;
    // There may be no saved list, for instance when a restored session set the mode active after
    // loading. Then no tools are sent and only the mode changes.
    if (state().saved_tools) {
      SwapMark mark;
      if (Status set = set_active_tools(*state().saved_tools); !set) {
        // The mode stays active and the saved list is kept, so leaving can be tried again.
        return std::move(set).take_error();
      }
    }
    state().saved_tools.reset();
    state().active = false;
    // Copied under the lock for the entry written after it. The state keeps its plan, which the
    // status then shows as ready.
    plan = state().plan;
  }
  append_plan_entry(false, plan);
  return true;
}

extern "C" uint32_t restore_plan_state(const abi::HostEvent* event, void*) noexcept {
  return sdk::guarded("restore_plan_state", [&]() -> uint32_t {
    if (event == nullptr) return 0;
    const abi::EventKind kind = sdk::event_kind(event);
    if (kind != abi::EventKind::SessionStart && kind != abi::EventKind::SessionChange) return 0;
    // The event came from inside this thread's own swap, which will set the state itself.
    if (swap_in_progress()) return 0;
    json::Value query = json::Value::object();
    query["customTypes"] = json::Value::array({"plan-mode"});
    auto reply = call_runtime_action(kGetSessionBranch, query);
    if (!reply || !reply->is_object()) return 0;
    // A reply without the flag counts as unfiltered and is ignored.
    if (!json::bool_member(*reply, "filtered").value_or(false)) return 0;
    const json::Value* entries = json::array_member(*reply, "entries");
    if (entries == nullptr) return 0;
    std::optional<json::Value> data;
    // The last matching entry wins: active true followed by active false restores false. A last
    // entry without data clears what was found before, and memory then stays as it is.
    for (const json::Value& entry : *entries) {
      const json::Value* type = json::find_member(entry, "type");
      const json::Value* custom_type = json::find_member(entry, "customType");
      if (type == nullptr || *type != "custom") continue;
      if (custom_type == nullptr || *custom_type != "plan-mode") continue;
      const json::Value* found = json::find_member(entry, "data");
      data = found == nullptr ? std::nullopt : std::optional<json::Value>(*found);
    }
    if (!data) return 0;
    const bool active = json::bool_member(*data, "active").value_or(false);
    std::optional<std::string> plan;
    if (const std::string* found_plan = json::string_member(*data, "plan")) plan = *found_plan;
    // Locked only now, so the lock is not held during the host call above. saved_tools is left
    // alone, as entries do not carry it.
    StateLock lock = lock_state();
    state().active = active;
    state().plan = std::move(plan);
    return 0;
  });
}

// Active mode decides the title before the plan does. A plan of only white space counts as none,
// so when inactive it gives Idle, not Ready.
std::string plan_status_text(const std::optional<std::string>& plan, bool active) {
  const std::string_view trimmed = plan ? text::trim_unicode_whitespace(*plan) : std::string_view();
  const char* title;
  const char* hint;
  if (active) {
    title = "Planning";
    hint = "Explore first, then call `plan_mode_complete` when the plan is ready.";
  } else if (!trimmed.empty()) {
    title = "Ready";
    hint = "Use `/plan start` or `plan_mode_start` to create a new plan.";
  } else {
    title = "Idle";
    hint = "Use `/plan start` to begin planning.";
  }
  std::string text = std::string("**Plan \xC2\xB7 ") + title + "**\n\n";
  text += trimmed.empty() ? std::string_view("_No completed plan yet._") : trimmed;
  text += "\n\n";
  text += hint;
  return text;
}

std::string current_plan_status() {
  StateLock lock = lock_state();
  return plan_status_text(state().plan, state().active);
}

}  // namespace qel::plan
