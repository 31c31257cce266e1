#pragma once
// Ends a run's script at its deadline or at its cancel, wherever the engine
// is: a thread of its own waits for either and then requests the engine's
// interrupt, which the engine's next poll raises. The engine's own handler
// is only asked every so many polls, and one poll may come after a long
// native step, so the deadline cannot wait for it.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "qel/sdk/handle_registry.hpp"

struct JSRuntime;

namespace qel::codemode {

class InterruptWatch {
 public:
  // Starts watching `runtime`, which must outlive this object.
  InterruptWatch(JSRuntime* runtime, std::chrono::steady_clock::time_point deadline,
                 sdk::CancelFlag cancel);
  // Stops the watch and waits for its thread.
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  void watch(JSRuntime* runtime, std::chrono::steady_clock::time_point deadline,
             sdk::CancelFlag cancel);

  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qel::codemode
