#pragma once
// The engine process's side of its one channel to the worker (see
// wire/frames.hpp): standard input carries the worker's frames, standard
// output the engine's. The run reads its replies itself, on its own thread.
// The worker sends nothing else but a cancel, so bytes that arrive while no
// request waits are a cancel: a thread of the channel's own watches for
// them, to stop the script while it computes.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "../wire/frames.hpp"
#include "../wire/host_request.hpp"
#include "qel/json/json.hpp"
#include "qel/result.hpp"

namespace qel::codemode::program {

struct StartRequest {
  std::string code;
  int64_t deadline_ns = 0;  // on the system's monotonic clock
};

class EngineChannel {
 public:
  // Starts the cancel watch, which waits for the start frame: made in the
  // waiting process, so the run does not pay for the thread.
  EngineChannel();
  // The watch is left blocked in its wait: the process ends by exiting,
  // never by destroying the channel.
  ~EngineChannel();
  EngineChannel(const EngineChannel&) = delete;
  EngineChannel& operator=(const EngineChannel&) = delete;

  // Reads the first frame, then lets the cancel watch begin.
  Result<StartRequest> receive_start();
  // One host request, answered by the worker's reply or error text.
  Result<json::Value> request(json::Value request);
  // A frame that is not answered. False when the worker is gone.
  bool send(wire::FrameKind kind, const json::Value& value);
  const CancelFlag& cancel_flag() const { return cancel_; }

 private:
  void watch_for_cancel();
  // The next frame that is not a cancel; none once the worker is gone.
  std::optional<wire::Frame> next_reply();

  CancelFlag cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex lock_;
  std::condition_variable idle_;
  bool started_ = false;   // the start frame is read
  bool awaiting_ = false;  // a request waits for its reply
  std::thread watch_;
};

// The frame {"memory": true} written at once from the heap budget's
// refusal, which may come in the middle of a failing engine step.
void send_memory_notice();

}  // namespace qel::codemode::program
