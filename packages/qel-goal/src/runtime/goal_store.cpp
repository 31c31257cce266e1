/*
 * Loads, writes and parks the goal state over one of two roads, chosen afresh on each call by
 * host_available(). With a host, a load prefers the parked state and otherwise reads the session
 * branch, and a write appends a new entry. Without one, both go to the project file and the slot
 * is ignored. One mutex guards the slot and is released before any host call, while a separate
 * recursive one serialises work on the file.
 */
#include "goal_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <system_error>

#include "host_access.hpp"
#include "qel/json/json.hpp"
#include "qel/json/member.hpp"
#include "qel/platform/fd.hpp"
#include "qel/platform/file_write.hpp"
#include "qel/platform/os_error.hpp"

namespace qel::goal {
namespace {

using json::Value;

// Allocated once and never deleted, like the two objects below, so a thread still running during
// process exit does not meet a destroyed mutex or slot. Hold this lock for every access to
// unsaved_slot().
std::mutex& unsaved_lock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}
std::optional<Goals>& unsaved_slot() {
  static std::optional<Goals>* slot = new std::optional<Goals>();
  return *slot;
}
std::recursive_mutex& file_road_mutex() {
  static std::recursive_mutex* lock = new std::recursive_mutex();
  return *lock;
}

bool text_member_is(const Value& entry, const char* key, std::string_view expected) {
  const std::string* found = json::string_member(entry, key);
  return found != nullptr && *found == expected;
}

Result<Goals> load_from_branch() {
  auto reply = goal_runtime_call(abi::RuntimeAction::GetSessionBranch,
                                 Value{{"customTypes", Value::array({"goal-state"})}});
  if (!reply) return std::move(reply).take_error();
  const Value& branch = *reply;
  // A missing flag counts as false, so a reply that does not confirm the filter is an error and
  // not an empty state.
  if (!json::bool_member(branch, "filtered").value_or(false)) {
    return fail("GetSessionBranch must confirm filtered: true");
  }
  const Value* entries = json::array_member(branch, "entries");
  if (entries == nullptr) return fail("GetSessionBranch returned no valid entries array");
  // Walks from the end, so the last matching entry that carries data wins and older ones are not
  // merged in.
  for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
    if (!it->is_object() || !text_member_is(*it, "type", "custom") ||
        !text_member_is(*it, "customType", "goal-state")) {
      continue;
    }
    const Value* data = json::find_member(*it, "data");
    if (data == nullptr) continue;
    auto goals = goals_from_value(*data);
    // Data that cannot be read as goals gives an empty state; the search does not go on to an
    // older entry.
    return goals ? std::move(*goals) : Goals{};
  }
  return Goals{};
}

// The file's whole content when it is a regular file; a FIFO or a device
// at that name is never read.
std::optional<std::string> read_goals_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO. The type is then
  // checked on the open descriptor, so the check and the read concern the same file.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  auto text = platform::read_to_end(fd.get());
  if (!text) return std::nullopt;
  return std::move(*text);
}

// A file that is absent, unreadable or not valid goals text gives an empty state, so loading on
// this road reports no error.
Goals load_from_file() {
  auto text = read_goals_file(goals_file_path());
  if (!text) return Goals{};
  auto goals = goals_from_text(*text);
  return goals ? std::move(*goals) : Goals{};
}

Status persist_to_file(const Goals& goals) {
  const std::filesystem::path path = goals_file_path();
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return fail("create goal directory", platform::os_error_text(error.value()));
  // The temporary file sits beside the target, as an atomic rename needs both on one file system.
  // The process id keeps two processes from writing the same temporary file.
  std::filesystem::path temp =
      path.parent_path() / ("goals.json.tmp-" + std::to_string(::getpid()));
  return platform::write_file_atomically(path, temp, goals_to_pretty_text(goals),
                                         {"write goals", "commit goals"});
}

}  // namespace

std::filesystem::path goals_file_path() {
  std::error_code error;
  std::filesystem::path base = std::filesystem::current_path(error);
  if (error) base = ".";
  return base / ".qel" / "goals.json";
}

FileRoadLock::FileRoadLock() {
  // With a host, lock_ stays empty and owns no mutex. The road is chosen at construction, so the
  // table of the call must already be installed on the thread.
  if (!host_available()) lock_ = std::unique_lock(file_road_mutex());
}

Result<Goals> load_goal_state() {
  if (host_available()) {
    {
      std::lock_guard guard(unsaved_lock());
      // Returns a copy, so the parked state stays in the slot until retry_unsaved_goals takes it.
      if (unsaved_slot()) return *unsaved_slot();
    }
    return load_from_branch();
  }
  return load_from_file();
}

Status persist_goal_state(const Goals& goals) {
  if (host_available()) {
    auto reply =
        goal_runtime_call(abi::RuntimeAction::AppendEntry,
                          Value{{"customType", "goal-state"}, {"data", goals_to_value(goals)}});
    if (!reply) return std::move(reply).take_error();
    return ok_status();
  }
  return persist_to_file(goals);
}

void keep_unsaved_goals(Goals goals) {
  std::lock_guard guard(unsaved_lock());
  unsaved_slot() = std::move(goals);
}

bool retry_unsaved_goals() {
  std::optional<Goals> taken;
  {
    std::lock_guard guard(unsaved_lock());
    // The state is taken out first so that the mutex is free during the write, which may call the
    // host.
    taken = std::exchange(unsaved_slot(), std::nullopt);
  }
  if (!taken) return true;
  if (persist_goal_state(*taken)) return true;
  std::lock_guard guard(unsaved_lock());
  // A state parked during the failed write is newer and is kept; the older one is then dropped.
  if (!unsaved_slot()) unsaved_slot() = std::move(taken);
  return false;
}

}  // namespace qel::goal
