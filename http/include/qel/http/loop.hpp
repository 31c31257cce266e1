#pragma once
// The HTTP loop: one worker thread that runs libcurl's multi interface, with
// timers and a queue of posted tasks. Everything a loop calls back runs on
// that thread, one call at a time. One loop serves one provider context (or
// one caller that needs its own); its connections are pooled across all the
// requests it runs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "qel/http/cancel.hpp"
#include "qel/http/client.hpp"
#include "qel/http/transfer.hpp"
#include "qel/result.hpp"

namespace qel::http {

class Loop {
 public:
  using TransferId = uint64_t;
  using TimerId = uint64_t;

  // Starts the worker thread. Fails with the reason when curl or the thread
  // cannot be set up.
  static Result<std::shared_ptr<Loop>> create();

  // Stops the worker and releases every transfer, timer and posted task that
  // is left without calling it (handlers are destroyed, not completed).
  // Destroying a loop on its own thread is allowed; the thread then ends
  // after the task that destroyed it.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Any thread. Runs `task` on the worker, in posting order. A loop being
  // destroyed drops the task (destroying it on the calling thread) and
  // returns false.
  bool post(std::function<void()> task);

  // Any thread. Starts a transfer; the handler hears of it on the worker.
  // A request that cannot be sent (bad URL, method or header) completes as
  // InvalidRequest with nothing sent. `token`, when given, cancels the
  // transfer the moment it is cancelled (at once if it already is).
  TransferId start(std::shared_ptr<const Client> client, Request request,
                   std::shared_ptr<TransferHandler> handler,
                   std::optional<CancelToken> token = std::nullopt);

  // Any thread. Stops the transfer at once: no further byte is read or sent
  // for it and its handler completes as Cancelled. An unknown or finished
  // transfer is ignored.
  void cancel(TransferId id);

  // Any thread. Runs `callback` on the worker after `delay`.
  TimerId add_timer(std::chrono::milliseconds delay, std::function<void()> callback);
  // A timer that also ends early when `token` is cancelled: `callback`
  // receives true then (at once if the token already is cancelled).
  TimerId add_timer(std::chrono::milliseconds delay, const CancelToken& token,
                    std::function<void(bool cancelled)> callback);
  // Any thread. On the worker the callback is certain not to run afterwards.
  void cancel_timer(TimerId id);

  bool in_loop_thread() const;

  struct Core;

 private:
  explicit Loop(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace qel::http
