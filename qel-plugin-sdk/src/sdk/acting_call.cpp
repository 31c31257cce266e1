// Each thread keeps the calls it acts for as a small stack of frames. A
// frame of a registry reference ends when the reference does, on whatever
// thread that happens, so it is held weakly and dropped once expired.
//
// The frames live in one table keyed by thread, not in thread_local
// storage: a plug-in is a library the host may load and unload many times,
// and the leak checker misreads the dynamic TLS of such a library (it ends
// the checked process at its exit). A thread's entry goes once it holds
// nothing, so the table holds only threads inside a call.
#include "qel/sdk/acting_call.hpp"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qel::sdk {
namespace {

struct ActingFrame {
  std::weak_ptr<const void> reference;  // empty for a scope's frame
  bool scoped = false;                  // ends with its ActingForCall
  ReleasedFlag released;
  unsigned level = 0;
};

struct ThreadActing {
  std::vector<ActingFrame> frames;
  unsigned level = 0;
};

struct ActingTable {
  std::mutex mutex;
  std::unordered_map<std::thread::id, ThreadActing> threads;
  // A worker's last change may come from a thread nobody joined: emptied
  // under the lock, the table ends after that change, not beside it.
  ~ActingTable() {
    const std::lock_guard lock(mutex);
    threads.clear();
  }
};

ActingTable& acting_table();

// A forked copy of the host has only the thread that forked: the fork
// waits for the table's lock, so that the copy does not start with it held
// by a thread it lacks, and the copy keeps only that thread's entry, since
// its new threads may take the ids of the ones it lacks.
void before_fork() {
  acting_table().mutex.lock();
}
void after_fork_in_parent() {
  acting_table().mutex.unlock();
}
void after_fork_in_child() {
  ActingTable& table = acting_table();
  std::erase_if(table.threads,
                [](const auto& entry) { return entry.first != std::this_thread::get_id(); });
  table.mutex.unlock();
}

ActingTable& acting_table() {
  // The fork handlers go with the plug-in when it is unloaded.
  static ActingTable table = [] {
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    return ActingTable{};
  }();
  return table;
}

void drop_ended_frames(ThreadActing& acting) {
  std::erase_if(acting.frames, [](const ActingFrame& frame) {
    return !frame.scoped && frame.reference.expired();
  });
}

// Entries of threads whose references all ended (a thread may end holding
// such a frame, and never come back to drop it).
void sweep_other_threads(ActingTable& table) {
  for (auto entry = table.threads.begin(); entry != table.threads.end();) {
    drop_ended_frames(entry->second);
    const bool holds_nothing = entry->second.frames.empty() && entry->second.level == 0;
    entry = holds_nothing ? table.threads.erase(entry) : std::next(entry);
  }
}

// Past this many entries, threads that hold nothing any more are swept out
// before the next is added: few threads act for calls at once.
constexpr size_t kSweepAbove = 64;

// Runs `use` on the calling thread's entry, under the table's lock, with
// its ended frames dropped; an entry left holding nothing goes.
template <typename Use>
auto with_this_thread(Use use) {
  ActingTable& table = acting_table();
  const std::lock_guard lock(table.mutex);
  if (table.threads.size() > kSweepAbove) sweep_other_threads(table);
  const auto entry = table.threads.try_emplace(std::this_thread::get_id()).first;
  drop_ended_frames(entry->second);
  struct Sweep {
    ActingTable& table;
    decltype(entry) at;
    ~Sweep() {
      if (at->second.frames.empty() && at->second.level == 0) table.threads.erase(at);
    }
  } sweep{table, entry};
  return use(entry->second);
}

}  // namespace

bool acting_for_released_call() {
  return with_this_thread([](ThreadActing& acting) {
    for (auto frame = acting.frames.rbegin(); frame != acting.frames.rend(); ++frame) {
      if (frame->level > acting.level) continue;
      return frame->level == acting.level && frame->released->load();
    }
    return false;
  });
}

bool acts_for(const ReleasedFlag& released) {
  return with_this_thread([&](ThreadActing& acting) {
    return std::any_of(acting.frames.begin(), acting.frames.end(),
                       [&](const ActingFrame& frame) { return frame.released == released; });
  });
}

void act_for_reference(const std::shared_ptr<const void>& reference, ReleasedFlag released) {
  with_this_thread([&](ThreadActing& acting) {
    acting.frames.push_back(ActingFrame{reference, false, std::move(released), acting.level});
  });
}

ActingForCall::ActingForCall(ReleasedFlag released) {
  with_this_thread([&](ThreadActing& acting) {
    acting.frames.push_back(ActingFrame{{}, true, std::move(released), acting.level});
  });
}

ActingForCall::~ActingForCall() {
  // Scopes end in the reverse order of their start; references may still
  // lie above this one.
  with_this_thread([](ThreadActing& acting) {
    auto frame = std::find_if(acting.frames.rbegin(), acting.frames.rend(),
                              [](const ActingFrame& f) { return f.scoped; });
    if (frame != acting.frames.rend()) acting.frames.erase(std::next(frame).base());
  });
}

RuntimeActionLevel::RuntimeActionLevel() {
  with_this_thread([](ThreadActing& acting) { ++acting.level; });
}

RuntimeActionLevel::~RuntimeActionLevel() {
  with_this_thread([](ThreadActing& acting) { --acting.level; });
}

}  // namespace qel::sdk
