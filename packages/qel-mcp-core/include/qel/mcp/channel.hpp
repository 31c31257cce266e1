#pragma once
// Bounded multi-producer, single-consumer queues. A queue ends for its
// receiver once every sender is gone and the entries are taken; it ends for
// its senders once the receiver is gone.
//
// A queue is bounded in entries and, when it is given a budget, in what its
// entries cost as their senders count it (bytes they hold): a few large
// entries fill it as many small ones do. An entry that costs more than the
// whole budget still goes into an empty queue, so no single entry is ever
// refused for good.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace qel::mcp {

inline constexpr size_t kNoCostBudget = static_cast<size_t>(-1);

template <class T>
struct ChannelState {
  ChannelState(size_t cap, size_t budget) : capacity(cap), cost_budget(budget) {}
  struct Entry {
    T item;
    size_t cost;
  };
  // Under `lock`.
  bool has_room(size_t cost) const {
    if (items.size() >= capacity) return false;
    return items.empty() || (cost_held <= cost_budget && cost <= cost_budget - cost_held);
  }
  void push(T item, size_t cost) {
    items.push_back(Entry{std::move(item), cost});
    cost_held += cost;
  }
  T pop() {
    Entry entry = std::move(items.front());
    items.pop_front();
    cost_held -= entry.cost;
    return std::move(entry.item);
  }
  std::mutex lock;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<Entry> items;
  size_t capacity;
  size_t cost_budget;
  size_t cost_held = 0;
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

  // Whether an entry of this cost would be taken now, for a sender that
  // builds an entry only when it can be kept. Never waits.
  bool has_room(size_t cost) const {
    if (!state_) return false;
    std::lock_guard guard(state_->lock);
    return state_->receiver_alive && state_->has_room(cost);
  }

  // Never waits.
  SendResult try_send(T item, size_t cost = 0) {
    if (!state_) return SendResult::kClosed;
    {
      std::lock_guard guard(state_->lock);
      if (!state_->receiver_alive) return SendResult::kClosed;
      if (!state_->has_room(cost)) return SendResult::kFull;
      state_->push(std::move(item), cost);
    }
    state_->readable.notify_one();
    return SendResult::kSent;
  }

  // Waits at most `limit` while the queue is full: kFull when no room came
  // in time, kClosed once the receiver is gone.
  SendResult send_for(T item, std::chrono::steady_clock::duration limit, size_t cost = 0) {
    if (!state_) return SendResult::kClosed;
    {
      std::unique_lock guard(state_->lock);
      state_->writable.wait_for(guard, limit,
                                [&] { return !state_->receiver_alive || state_->has_room(cost); });
      if (!state_->receiver_alive) return SendResult::kClosed;
      if (!state_->has_room(cost)) return SendResult::kFull;
      state_->push(std::move(item), cost);
    }
    state_->readable.notify_one();
    return SendResult::kSent;
  }

  // Waits while the queue is full; false once the receiver is gone.
  bool send(T item, size_t cost = 0) {
    if (!state_) return false;
    {
      std::unique_lock guard(state_->lock);
      state_->writable.wait(guard,
                            [&] { return !state_->receiver_alive || state_->has_room(cost); });
      if (!state_->receiver_alive) return false;
      state_->push(std::move(item), cost);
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
      state_->cost_held = 0;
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
      out = state_->pop();
      guard.unlock();
      // An entry that frees budget may make room for a sender that is not
      // the next in line.
      state_->writable.notify_all();
      return ReceiveResult::kReceived;
    }
    return ready ? ReceiveResult::kEnded : ReceiveResult::kTimedOut;
  }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

// `cost_budget`: the most the queued entries may cost together (see above).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity,
                                               size_t cost_budget = kNoCostBudget) {
  auto state = std::make_shared<ChannelState<T>>(capacity, cost_budget);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace qel::mcp
