/*
 * Gives a started thread an owner that joins it: the standard thread sits behind a pointer, and
 * both destruction and move assignment go through join(). A null state means there is nothing to
 * wait for, which is how a default-made, moved-from or joined handle looks.
 */
#include "qel/platform/thread.hpp"

#include <pthread.h>

#include <string>
#include <system_error>
#include <thread>

#include "qel/platform/os_error.hpp"

namespace qel::platform {

struct Thread::State {
  std::thread thread;
};

Thread::Thread() noexcept = default;

Thread::Thread(Thread&& other) noexcept : state_(std::move(other.state_)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    join();
    state_ = std::move(other.state_);
  }
  return *this;
}

Thread::~Thread() {
  join();
}

bool Thread::is_current() const {
  return state_ != nullptr && state_->thread.get_id() == std::this_thread::get_id();
}

void Thread::join() {
  if (!state_) return;
  if (state_->thread.joinable()) {
    // A thread that drops its own handle cannot wait for itself, as std::thread::join would fail
    // with a deadlock error, so it is detached instead.
    if (is_current()) {
      state_->thread.detach();
    } else {
      state_->thread.join();
    }
  }
  state_.reset();
}

Result<Thread> start_thread(std::string_view name, std::function<void()> body) {
  // The system keeps 15 bytes of a thread's name.
  std::string shown(name.substr(0, 15));
  Thread handle;
  handle.state_ = std::make_unique<Thread::State>();
  try {
    handle.state_->thread = std::thread([shown = std::move(shown), body = std::move(body)] {
      if (!shown.empty()) pthread_setname_np(pthread_self(), shown.c_str());
      body();
    });
  } catch (const std::system_error& error) {
    return fail(os_error_text(error.code().value()));
  }
  return handle;
}

}  // namespace qel::platform
