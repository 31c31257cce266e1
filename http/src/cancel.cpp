// The token's callbacks run under its lock so that a subscription that ends
// on another thread waits for a callback in progress instead of racing it.
#include "qel/http/cancel.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

namespace qel::http {

struct CancelToken::State {
  std::atomic<bool> cancelled{false};
  // Recursive: a callback may end its own subscription.
  std::recursive_mutex mutex;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
  auto callbacks = std::move(state_->callbacks);
  state_->callbacks.clear();
  for (auto& [id, callback] : callbacks) callback();
}

bool CancelToken::is_cancelled() const {
  return state_->cancelled.load(std::memory_order_acquire);
}

CancelSubscription CancelToken::subscribe(std::function<void()> callback) const {
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled.load(std::memory_order_acquire)) {
    callback();
    return {};
  }
  const uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(callback));
  return CancelSubscription(state_, id);
}

CancelSubscription::CancelSubscription(CancelSubscription&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelSubscription& CancelSubscription::operator=(CancelSubscription&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelSubscription::~CancelSubscription() {
  reset();
}

void CancelSubscription::reset() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

}  // namespace qel::http
