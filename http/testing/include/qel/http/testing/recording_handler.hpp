/*
 * Records what a transfer reports through its callbacks, so that a test thread can block until the
 * transfer ends and then inspect it. The callbacks and both waits share mutex_, and body bytes and
 * the completion wake the waiters through changed_. The public fields can be read without that
 * lock, so read them after wait() has returned true, and set the hooks before the transfer starts.
 */
#pragma once
// A handler that keeps everything a transfer reports, for the tests to wait
// on and inspect.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qel/http/loop.hpp"

namespace qel::http::testing {

class RecordingHandler : public TransferHandler {
 public:
  // Both hooks run with mutex_ held: one that calls wait() or wait_for_body() would block on its
  // own lock.
  std::function<RedirectVerdict(const RedirectStep&)> redirect;
  std::function<BodyAction(std::string_view)> body_action;

  RedirectVerdict on_redirect(const RedirectStep& step) override {
    std::lock_guard lock(mutex_);
    steps.push_back(step);
    return redirect ? redirect(step) : RedirectVerdict{};
  }
  BodyAction on_head(const ResponseHead& received) override {
    std::lock_guard lock(mutex_);
    head = received;
    return BodyAction::Continue;
  }
  BodyAction on_body(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    body.append(bytes);
    // Keeps the delivery boundaries: "ab" then "cd" gives body "abcd" but pieces {"ab", "cd"}.
    pieces.emplace_back(bytes);
    changed_.notify_all();
    return body_action ? body_action(bytes) : BodyAction::Continue;
  }
  void on_complete(const TransferOutcome& received) override {
    std::lock_guard lock(mutex_);
    outcome = received;
    ++completions;
    done_at = std::chrono::steady_clock::now();
    changed_.notify_all();
  }

  // True once on_complete came, within `limit`.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return outcome.has_value(); });
  }

  bool wait_for_body(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return !body.empty(); });
  }

  std::optional<ResponseHead> head;
  std::string body;
  std::vector<std::string> pieces;
  std::vector<RedirectStep> steps;
  std::optional<TransferOutcome> outcome;
  int completions = 0;
  std::chrono::steady_clock::time_point done_at;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace qel::http::testing
