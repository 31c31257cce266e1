#pragma once
// What /proc says about other processes, for suites that check that nothing
// a plug-in started outlives it. Link the target qel_harness_fixture.
//
// A process can end while it is being read; every probe then sees it as
// gone instead of throwing. A zombie counts as gone: it runs nothing any
// more, and its reaping is up to its parent (often init), not to the test.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qel::harness::testing {

// The fields of /proc/<pid>/stat that the probes use.
struct ProcessStat {
  char state = 0;  // 'R', 'S', 'Z', ...
  pid_t parent = 0;
  pid_t group = 0;
};

// nullopt when there is no such process (or it ended while being read).
std::optional<ProcessStat> process_stat(pid_t pid);

// Whether `pid` exists and is not a zombie.
bool process_live(pid_t pid);

// Waits up to `patience` for `pid` to end (or become a zombie); true once it
// has, false when it still runs at the end.
bool gone_or_zombie(pid_t pid,
                    std::chrono::milliseconds patience = std::chrono::milliseconds(3000));

// The live members of process group `group`, after waiting up to `patience`
// for the group to empty (a killed group takes a moment to go).
std::vector<pid_t> live_group_members(
    pid_t group, std::chrono::milliseconds patience = std::chrono::milliseconds(2000));

// The live processes whose command line contains `marker`, this process left out.
std::vector<pid_t> processes_mentioning(const std::string& marker);

// A process a test saw running and the group it ran in, so that it can check
// later that neither outlived what started them.
struct Sighting {
  pid_t pid = 0;
  pid_t group = 0;
};

// The live descendants of `ancestor` (its children, theirs, and so on) whose
// command line contains `marker`, in pid order. On a busy machine other
// tests may run the same program; only the ones `ancestor` started count. A
// process whose parent ended was handed to another parent and is not found
// here any more: its group still holds it, which left_running follows.
std::vector<Sighting> descendants_mentioning(pid_t ancestor, const std::string& marker);

// What is still live of `seen` after waiting up to `patience` for it to go:
// each process that has not ended and every live member of their groups, in
// pid order. Empty once all of them are gone.
std::vector<pid_t> left_running(
    const std::vector<Sighting>& seen,
    std::chrono::milliseconds patience = std::chrono::milliseconds(3000));

// The process ids a test program wrote to `file`, one a line (none when the
// file is missing).
std::vector<pid_t> read_pids(const std::filesystem::path& file);

// The ids escapees_script(dir) wrote (qel/harness/child_mode.hpp), plain,
// setsid and double fork in that order; 0 for one not written.
std::vector<pid_t> read_escapees(const std::filesystem::path& dir);

// Whether every one of `pids` has ended (or is a zombie) within `patience`.
bool all_gone(const std::vector<pid_t>& pids,
              std::chrono::milliseconds patience = std::chrono::milliseconds(2000));

}  // namespace qel::harness::testing
