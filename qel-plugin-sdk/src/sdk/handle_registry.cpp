#include "qel/sdk/handle_registry.hpp"

#include <pthread.h>

#include <algorithm>

#include "qel/sdk/guard.hpp"

namespace qel::sdk {

// One reference handed out by get(): the record, and the thread it was
// taken on, counted among the record's users until the reference goes.
struct RecordUse {
  std::shared_ptr<CallRecordBase> record;
  std::thread::id taker;

  // Called under the registry's lock, so a release that has removed the
  // entry cannot miss a use that began before.
  void begin(std::shared_ptr<CallRecordBase> found) {
    taker = std::this_thread::get_id();
    std::lock_guard guard(found->users_lock_);
    found->users_.push_back(taker);
    record = std::move(found);
  }
  ~RecordUse() {
    if (!record) return;
    std::lock_guard guard(record->users_lock_);
    auto& users = record->users_;
    users.erase(std::find(users.begin(), users.end(), taker));
    record->users_left_.notify_all();
  }
};

uint64_t HandleRegistry::insert(std::shared_ptr<CallRecordBase> record) {
  uint64_t token = counter_.load();
  do {
    // Wrapping would hand out 0 and then reuse live tokens.
    if (token == UINT64_MAX) fatal("tool handle tokens exhausted");
  } while (!counter_.compare_exchange_weak(token, token + 1));

  std::lock_guard guard(lock_);
  if (!map_)
    map_ = std::make_unique<std::unordered_map<uint64_t, std::shared_ptr<CallRecordBase>>>();
  map_->emplace(token, std::move(record));
  return token;
}

std::shared_ptr<CallRecordBase> HandleRegistry::get(uint64_t token) const {
  // Allocated before the lock, so nothing fails once the use is counted.
  auto use = std::make_shared<RecordUse>();
  {
    std::lock_guard guard(lock_);
    if (!map_) return nullptr;
    auto found = map_->find(token);
    if (found == map_->end()) return nullptr;
    use->begin(found->second);
  }
  CallRecordBase* record = use->record.get();
  std::shared_ptr<CallRecordBase> reference(std::move(use), record);
  act_for_reference(reference, record->released);
  return reference;
}

std::shared_ptr<CallRecordBase> HandleRegistry::remove(uint64_t token) {
  std::shared_ptr<CallRecordBase> record;
  {
    std::lock_guard guard(lock_);
    if (!map_) return nullptr;
    auto found = map_->find(token);
    if (found == map_->end()) return nullptr;
    record = std::move(found->second);
    map_->erase(found);
  }
  // A worker still holding the record sees its call as cancelled.
  record->request_cancel();
  return record;
}

std::shared_ptr<CallRecordBase> HandleRegistry::release(uint64_t token) {
  std::shared_ptr<CallRecordBase> record = remove(token);
  if (!record) return nullptr;
  // This thread is inside one of the call's own host calls and cannot wait
  // for it: the call is told to send nothing more once that call returns.
  if (acts_for(record->released)) record->released->store(true);
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock guard(record->users_lock_);
  record->users_left_.wait(guard, [&] {
    return std::all_of(record->users_.begin(), record->users_.end(),
                       [&](std::thread::id user) { return user == self; });
  });
  return record;
}

// A forked copy of the host has only the thread that forked: the fork
// waits for the map's lock, so that the copy does not start with it held by
// a thread it lacks (its first call would wait for it forever).
void HandleRegistry::lock_for_fork() {
  instance().lock_.lock();
}
void HandleRegistry::unlock_after_fork() {
  instance().lock_.unlock();
}

HandleRegistry& HandleRegistry::instance() {
  // Never destroyed: worker threads may still look tokens up at exit. The
  // fork handlers go with the plug-in when it is unloaded.
  static auto* registry = [] {
    auto* made = new HandleRegistry;
    pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork);
    return made;
  }();
  return *registry;
}

void HandleRegistry::set_next_token_for_tests(uint64_t next) {
  counter_.store(next);
}

}  // namespace qel::sdk
