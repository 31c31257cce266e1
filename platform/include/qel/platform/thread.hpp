#pragma once
// Threads that plug-ins keep for the life of something they own (a
// connection's pipe readers, a notification dispatcher). A tool call's own
// work runs on the SDK's worker calls instead.
//
// The handle owns one joinable thread. Joining from the thread itself would
// wait forever, so a join or a destruction on that thread detaches instead:
// an owner torn down by its own thread lets the thread finish on its own.
#include <functional>
#include <memory>
#include <string_view>

#include "qel/result.hpp"

namespace qel::platform {

class Thread {
 public:
  Thread() noexcept;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Joins (or detaches on the thread itself), like join().
  ~Thread();

  bool joinable() const { return state_ != nullptr; }
  // True when called on this thread.
  bool is_current() const;
  // Waits for the thread to end; on the thread itself it detaches. Then the
  // handle is empty. Nothing happens on an empty handle.
  void join();

  struct State;

 private:
  friend Result<Thread> start_thread(std::string_view name, std::function<void()> body);
  std::unique_ptr<State> state_;
};

// Starts `body` on a new thread. A non-empty `name` is what the system
// shows for the thread (cut to its 15-byte limit); empty leaves the name it
// inherits. Error: the system's reason alone, since what was being started
// is the caller's to say. A throw out of `body` ends the process, as it
// would on any thread; plug-ins start theirs through the SDK, which names
// the fault policy.
[[nodiscard]] Result<Thread> start_thread(std::string_view name, std::function<void()> body);

}  // namespace qel::platform
