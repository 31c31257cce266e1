#pragma once
// A cancellation token: one shared flag that any holder may set and every
// holder sees. Copies share the flag. Callbacks registered with `subscribe`
// run once, on the thread that cancels.
#include <cstdint>
#include <functional>
#include <memory>

namespace qel::http {

class CancelSubscription;

class CancelToken {
 public:
  // A fresh token, not cancelled.
  CancelToken();

  // Sets the flag and runs every subscribed callback on this thread, each
  // once. Cancelling a cancelled token does nothing.
  void cancel() const;
  bool is_cancelled() const;

  // Runs `callback` when the token is cancelled; at once, on this thread,
  // when it already is (the subscription is then empty). The callback runs
  // while the token's lock is held: it must be short, must not block and
  // must not subscribe to this token.
  [[nodiscard]] CancelSubscription subscribe(std::function<void()> callback) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Owns one callback registration; ending it (reset or destruction) removes
// the callback. Once `reset` returns, the callback is not running on another
// thread and never will.
class CancelSubscription {
 public:
  CancelSubscription() = default;
  CancelSubscription(CancelSubscription&& other) noexcept;
  CancelSubscription& operator=(CancelSubscription&& other) noexcept;
  CancelSubscription(const CancelSubscription&) = delete;
  CancelSubscription& operator=(const CancelSubscription&) = delete;
  ~CancelSubscription();

  void reset();

 private:
  friend class CancelToken;
  CancelSubscription(std::shared_ptr<CancelToken::State> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}

  std::shared_ptr<CancelToken::State> state_;
  uint64_t id_ = 0;
};

}  // namespace qel::http
