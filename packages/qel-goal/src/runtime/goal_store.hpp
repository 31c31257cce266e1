#pragma once
// Where the goal state lives. With a host it is the newest "goal-state"
// entry of the session branch; without one it is `.qel/goals.json` under
// the working directory. Changes made by the tool and the command wait in
// the unsaved-state slot until the next flush point writes them, and every
// load looks there first.
#include <filesystem>
#include <mutex>

#include "goal_record.hpp"
#include "qel/result.hpp"

namespace qel::goal {

Result<Goals> load_goal_state();
Status persist_goal_state(const Goals& goals);

// Parks `goals` in the unsaved-state slot, replacing what waited there.
void keep_unsaved_goals(Goals goals);
// Writes what waits in the slot. True when nothing is left unsaved; on a
// failed write the state goes back unless a newer one was parked meanwhile.
bool retry_unsaved_goals();

// `.qel/goals.json` under the current directory (or ".").
std::filesystem::path goals_file_path();

// Held across one whole load-change-write of the project file, so that two
// operations in one process never lose each other's change or share the
// temporary file. Taken only on the file road; it may be taken again by
// the same thread.
class FileRoadLock {
 public:
  FileRoadLock();

 private:
  std::unique_lock<std::recursive_mutex> lock_;
};

}  // namespace qel::goal
