#pragma once
// Ends a run's script at its deadline or at its cancel, wherever the engine
// is: a thread of its own waits for either and then requests the engine's
// interrupt, which the engine's next poll raises. The engine's own handler
// is only asked every so many polls, and one poll may come after a long
// native step, so the deadline cannot wait for it.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "wire/host_request.hpp"

struct JSRuntime;

namespace qel::codemode {

class InterruptWatch {
 public:
  // Starts the thread for `runtime`, which must outlive this object. It
  // waits for arm(), so that it can be made before the run is known and
  // its start is not paid by the run.
  explicit InterruptWatch(JSRuntime* runtime);
  // Stops the watch and waits for its thread.
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // Watches for the run's deadline and cancel from now on; once only.
  void arm(std::chrono::steady_clock::time_point deadline, CancelFlag cancel);

 private:
  struct Run {
    std::chrono::steady_clock::time_point deadline;
    CancelFlag cancel;
  };
  void watch(JSRuntime* runtime);

  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::optional<Run> run_;
  std::thread thread_;
};

}  // namespace qel::codemode
