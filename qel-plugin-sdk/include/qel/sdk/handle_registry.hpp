#pragma once
// The handle registry: the deliverable's process-wide map from tool-call
// token to the call's shared record.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "qel/sdk/acting_call.hpp"

namespace qel::sdk {

// A call's cancel flag, in an allocation of its own so that a worker thread
// can hold it without the record.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Every record kept in a registry starts with its shared cancel flag. A
// record that must share a flag made beforehand (one a worker thread already
// holds) is built with it.
struct CallRecordBase {
  CallRecordBase()
      : cancel(std::make_shared<std::atomic<bool>>(false)),
        released(std::make_shared<std::atomic<bool>>(false)) {}
  // `flag` must not be null.
  explicit CallRecordBase(CancelFlag flag)
      : cancel(std::move(flag)), released(std::make_shared<std::atomic<bool>>(false)) {}
  // Neither may be null.
  CallRecordBase(CancelFlag flag, ReleasedFlag released_flag)
      : cancel(std::move(flag)), released(std::move(released_flag)) {}
  virtual ~CallRecordBase() = default;
  bool cancelled() const { return cancel->load(); }
  void request_cancel() { cancel->exchange(true); }
  // Called by release once the record is out of the registry (its flag
  // set): a design whose work goes on outside the host's calls returns
  // only once that work has stopped. Nothing to wait for by default.
  virtual void await_stopped() {}

  // Fixed at construction, so any thread may read them without a lock.
  const CancelFlag cancel;
  // Set by a release made on a thread that acts for the call (from inside
  // one of its own runtime actions), which cannot wait for it: the SDK then
  // sends nothing more of the call to the host (acting_call.hpp).
  const ReleasedFlag released;

 private:
  friend class HandleRegistry;
  friend struct RecordUse;
  // The threads that hold a reference taken with HandleRegistry::get (a
  // poll or cancel in progress), one entry per reference.
  std::mutex users_lock_;
  std::condition_variable users_left_;
  std::vector<std::thread::id> users_;
};

// One counter per deliverable, starting at 1, advanced only by
// compare-and-swap; 0 is never a token and no token is handed out twice.
class HandleRegistry {
 public:
  // Stores `record` (not null) under a fresh token and answers the token.
  // Running out of tokens ends the process.
  uint64_t insert(std::shared_ptr<CallRecordBase> record);
  // A new reference to the token's record; null for 0, an unknown or a
  // released token. The reference counts as a callback of the call in
  // progress on this thread until it is dropped: release waits for it, and
  // the thread acts for the call (acting_call.hpp) while it holds it.
  std::shared_ptr<CallRecordBase> get(uint64_t token) const;
  // Removes the entry and, after unlocking, sets its cancel flag. Answers the
  // removed record (it lives on while other holders keep it), or null.
  std::shared_ptr<CallRecordBase> remove(uint64_t token);
  // remove(), then waits until every reference that get() handed out on
  // another thread is dropped, so that once it returns no poll or cancel of
  // the call is still talking to the host. References held by the calling
  // thread are not waited for (a host that releases from inside one of the
  // call's own runtime actions would wait for itself); neither is work that
  // holds the record by other means (CallRecordBase::await_stopped is for
  // that). Such a release returns at once, and once the runtime action it
  // was made in returns, the call's poll sends the host nothing more (its
  // runtime actions fail with kReleasedCallText). A host that makes a poll
  // wait for the release it is making on another thread deadlocks.
  std::shared_ptr<CallRecordBase> release(uint64_t token);

  // get() narrowed to the deliverable's record type; null also when the
  // record is of another type.
  template <class R>
  std::shared_ptr<R> get_as(uint64_t token) const {
    return std::dynamic_pointer_cast<R>(get(token));
  }

  // The deliverable's own registry (never destroyed).
  static HandleRegistry& instance();

  // Test seam: moves the counter (used to reach exhaustion).
  void set_next_token_for_tests(uint64_t next);

 private:
  static void lock_for_fork();
  static void unlock_after_fork();

  mutable std::mutex lock_;
  std::unique_ptr<std::unordered_map<uint64_t, std::shared_ptr<CallRecordBase>>> map_;
  std::atomic<uint64_t> counter_{1};
};

}  // namespace qel::sdk
