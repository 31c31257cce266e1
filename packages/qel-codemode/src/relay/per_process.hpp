#pragma once
// State that belongs to one process. A copy of the host made by fork
// without exec has only the thread that forked: a lock another thread held
// at that instant stays locked there for ever, and whatever that state
// pointed to is the parent's. So the copy gets a fresh value at its first
// use, found by its process id, and leaves the inherited one untouched.
#include <unistd.h>

#include <atomic>

namespace qel::codemode {

template <class T>
class PerProcess {
 public:
  T& get() {
    const pid_t process = ::getpid();
    Slot* slot = current_.load(std::memory_order_acquire);
    if (slot != nullptr && slot->owner == process) return slot->value;
    // Never freed: a slot inherited from the parent may be in use by a
    // thread this process does not have, and each process makes one.
    auto* fresh = new Slot{process, {}};
    if (current_.compare_exchange_strong(slot, fresh, std::memory_order_acq_rel)) {
      return fresh->value;
    }
    delete fresh;
    return slot->value;  // another thread of this process made it first
  }

 private:
  struct Slot {
    pid_t owner;
    T value;
  };
  std::atomic<Slot*> current_{nullptr};
};

}  // namespace qel::codemode
