#pragma once
// Bounded multi-producer, single-consumer queues. A queue ends for its
// receiver once every sender is gone and the entries are taken; it ends for
// its senders once the receiver is gone.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace qel::mcp {

template <class T>
struct ChannelState {
  explicit ChannelState(size_t cap) : capacity(cap) {}
  std::mutex lock;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> items;
  size_t capacity;
  size_t senders = 0;
  bool receiver_alive = true;
};

enum class SendResult { kSent, kFull, kClosed };
enum class ReceiveResult { kReceived, kTimedOut, kEnded };

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) { attach(); }
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  void reset() {
    if (!state_) return;
    {
      std::lock_guard guard(state_->lock);
      --state_->senders;
    }
    state_->readable.notify_all();
    state_.reset();
  }
  explicit operator bool() const { return state_ != nullptr; }

  // Never waits.
  SendResult try_send(T item) {
    if (!state_) return SendResult::kClosed;
    {
      std::lock_guard guard(state_->lock);
      if (!state_->receiver_alive) return SendResult::kClosed;
      if (state_->items.size() >= state_->capacity) return SendResult::kFull;
      state_->items.push_back(std::move(item));
    }
    state_->readable.notify_one();
    return SendResult::kSent;
  }

  // Waits at most `limit` while the queue is full: kFull when no room came
  // in time, kClosed once the receiver is gone.
  SendResult send_for(T item, std::chrono::steady_clock::duration limit) {
    if (!state_) return SendResult::kClosed;
    {
      std::unique_lock guard(state_->lock);
      state_->writable.wait_for(guard, limit, [&] {
        return !state_->receiver_alive || state_->items.size() < state_->capacity;
      });
      if (!state_->receiver_alive) return SendResult::kClosed;
      if (state_->items.size() >= state_->capacity) return SendResult::kFull;
      state_->items.push_back(std::move(item));
    }
    state_->readable.notify_one();
    return SendResult::kSent;
  }

  // Waits while the queue is full; false once the receiver is gone.
  bool send(T item) {
    if (!state_) return false;
    {
      std::unique_lock guard(state_->lock);
      state_->writable.wait(guard, [&] {
        return !state_->receiver_alive || state_->items.size() < state_->capacity;
      });
      if (!state_->receiver_alive) return false;
      state_->items.push_back(std::move(item));
    }
    state_->readable.notify_one();
    return true;
  }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard guard(state_->lock);
    ++state_->senders;
  }
  std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  void reset() {
    if (!state_) return;
    {
      std::lock_guard guard(state_->lock);
      state_->receiver_alive = false;
      state_->items.clear();
    }
    state_->writable.notify_all();
    state_.reset();
  }
  explicit operator bool() const { return state_ != nullptr; }

  ReceiveResult receive_for(std::chrono::steady_clock::duration limit, T& out) {
    if (!state_) return ReceiveResult::kEnded;
    std::unique_lock guard(state_->lock);
    const bool ready = state_->readable.wait_for(
        guard, limit, [&] { return !state_->items.empty() || state_->senders == 0; });
    if (!state_->items.empty()) {
      out = std::move(state_->items.front());
      state_->items.pop_front();
      guard.unlock();
      state_->writable.notify_one();
      return ReceiveResult::kReceived;
    }
    return ready ? ReceiveResult::kEnded : ReceiveResult::kTimedOut;
  }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
  auto state = std::make_shared<ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace qel::mcp
