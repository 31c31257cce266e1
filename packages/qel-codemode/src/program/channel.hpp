#pragma once
// The engine process's side of its one channel to the worker (see
// wire/frames.hpp): standard input carries the worker's frames, standard
// output the engine's. A thread of its own reads every incoming frame, so
// that a cancel reaches the run while the script computes; host replies
// go to the run waiting for them.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "qel/json/json.hpp"
#include "qel/result.hpp"
#include "qel/sdk/handle_registry.hpp"

namespace qel::codemode::program {

struct StartRequest {
  std::string code;
  int64_t deadline_ns = 0;  // on the system's monotonic clock
};

class EngineChannel {
 public:
  EngineChannel();
  // The reader thread is left blocked in its read: the process ends by
  // exiting, never by destroying the channel.
  ~EngineChannel();
  EngineChannel(const EngineChannel&) = delete;
  EngineChannel& operator=(const EngineChannel&) = delete;

  // Reads the first frame, then starts the reader thread.
  Result<StartRequest> receive_start();
  // One host request, answered by the worker's reply or error text.
  Result<json::Value> request(json::Value request);
  // A frame that is not answered. False when the worker is gone.
  bool send(const json::Value& message);
  const sdk::CancelFlag& cancel_flag() const { return cancel_; }

 private:
  void read_frames();

  sdk::CancelFlag cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<json::Value> replies_;
  bool closed_ = false;
  std::thread reader_;
};

// The frame {"memory": true} written at once from the heap budget's
// refusal, which may come in the middle of a failing engine step.
void send_memory_notice();

}  // namespace qel::codemode::program
