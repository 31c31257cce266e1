#include "spawner.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "qel/platform/os_error.hpp"

// The C library's clone under its second name: ThreadSanitizer intercepts
// `clone` as a fork and would run its fork bookkeeping inside the memory the
// child shares with us.
extern "C" int __clone(int (*entry)(void*), void* stack, int flags, void* argument, ...);

namespace qel::platform::posix {
namespace {

constexpr const char* kStoppedText = "the process spawner has stopped";
constexpr size_t kChildStackBytes = 64 * 1024;

// Set when the spawner is destroyed (process exit, or the unloading of the
// module that holds this layer); read without touching the destroyed object.
std::atomic<bool> spawner_gone{false};

class Spawner {
 public:
  Spawner() {
    // One stack serves every child, as the spawner creates them one at a
    // time and waits while each runs on it. The lowest page stays unmapped.
    void* stack = ::mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
      stack_error_ = errno;
    } else {
      stack_ = static_cast<char*>(stack);
      ::mprotect(stack_, static_cast<size_t>(::sysconf(_SC_PAGESIZE)), PROT_NONE);
    }
    // The thread starts with every signal blocked, so that no host signal
    // handler ever runs on it, nor in a child before it resets its handlers.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    thread_ = std::thread([this] { serve(); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  // Joining here ends the thread before the code it runs is unmapped; the
  // children it created then get their death signal, as the host's end
  // would give them.
  ~Spawner() {
    spawner_gone = true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    work_ready_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (stack_ != nullptr) ::munmap(stack_, kChildStackBytes);
  }

  Result<pid_t> spawn(ChildView& view) {
    if (stack_ == nullptr) return fail(os_error_message(stack_error_));
    Request request{&view};
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) return fail(kStoppedText);
    queue_.push_back(&request);
    work_ready_.notify_one();
    request_done_.wait(lock, [&] { return request.done; });
    if (request.pid < 0) return fail(os_error_message(request.error));
    return request.pid;
  }

 private:
  struct Request {
    ChildView* view;
    pid_t pid = -1;
    int error = 0;
    bool done = false;
  };

  void serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping with nothing left to do
      Request* request = queue_.front();
      queue_.pop_front();
      lock.unlock();
      const pid_t pid = ::__clone(qel_platform_child_entry, stack_ + kChildStackBytes,
                                  CLONE_VM | CLONE_VFORK | SIGCHLD, request->view);
      const int error = errno;
      lock.lock();
      request->pid = pid;
      request->error = pid < 0 ? error : 0;
      request->done = true;
      request_done_.notify_all();
    }
  }

  char* stack_ = nullptr;
  int stack_error_ = 0;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable request_done_;
  std::deque<Request*> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

Spawner& spawner() {
  static Spawner instance;
  return instance;
}

}  // namespace

Result<pid_t> spawn_on_spawner(ChildView& view) {
  if (spawner_gone) return fail(kStoppedText);
  return spawner().spawn(view);
}

}  // namespace qel::platform::posix
