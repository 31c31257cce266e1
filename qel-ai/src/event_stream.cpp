// A mutex and a condition variable carry the events: the producer holds the
// lock only to append, so pushing never waits on the consumer. The consumer
// takes everything queued at once, so a burst of events costs it one lock
// and at most one wake-up.
#include "qel/ai/event_stream.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace qel::ai {
namespace detail {

// Shared by one sender and one stream. The mutex guards `queue`, `final_message` and
// `sender_open`; `taken` belongs to the consumer alone and is used without the lock.
struct EventChannel {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<AssistantMessageEvent> queue;
  // A copy of the message in the terminal event, kept apart so that it can be fetched without
  // draining the queue.
  std::optional<AssistantMessage> final_message;
  bool sender_open = true;
  // Written under the lock; read without it by a holding producer, which
  // only needs to stop making events nobody will read.
  std::atomic<bool> receiver_open = true;
  // The consumer's side: events taken from `queue`, not yet returned.
  std::deque<AssistantMessageEvent> taken;
};

// Gathers events on the sender's side while holds_ is above zero, so they later enter the queue
// under one lock.
struct HeldEvents {
  std::vector<AssistantMessageEvent> events;
  std::optional<AssistantMessage> final_message;
};

}  // namespace detail

namespace {

bool is_terminal(const AssistantMessageEvent& event) {
  const EventKind kind = event_kind(event);
  return kind == EventKind::Done || kind == EventKind::Error;
}

// Call this only for a terminal event: for any other kind std::get throws. It returns a copy
// because the event itself still goes to the queue.
AssistantMessage terminal_message(const AssistantMessageEvent& event) {
  if (const auto* done = std::get_if<DoneEvent>(&event)) return done->message;
  return std::get<ErrorEvent>(event).error;
}

}  // namespace

std::pair<EventSender, EventStream> new_event_stream() {
  auto channel = std::make_shared<detail::EventChannel>();
  return {EventSender(channel), EventStream(channel)};
}

// ---- sender

EventSender::EventSender(std::shared_ptr<detail::EventChannel> channel)
    : channel_(std::move(channel)) {}

EventSender::EventSender(EventSender&& other) noexcept : terminal_(other.terminal_) {
  // Held events are not moved along with the sender, so they must reach the queue while `other`
  // still has its channel; hand_over does nothing without one.
  other.hand_over();
  channel_ = std::move(other.channel_);
}

EventSender& EventSender::operator=(EventSender&& other) noexcept {
  if (this != &other) {
    // Ends the old channel first, so that its consumer sees the end instead of waiting on a sender
    // that is gone.
    close();
    other.hand_over();
    channel_ = std::move(other.channel_);
    terminal_ = other.terminal_;
  }
  return *this;
}

EventSender::~EventSender() {
  close();
}

// Held events go out before sender_open turns false, so the consumer gets them ahead of the end.
// The reset at the end makes a second call do nothing.
void EventSender::close() {
  hand_over();
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    channel_->sender_open = false;
  }
  channel_->changed.notify_all();
  channel_.reset();
}

// Returns false only when the receiver has closed. Events pushed after a terminal one, or on a
// sender without a channel, are dropped and still give true.
bool EventSender::push(AssistantMessageEvent event) {
  if (terminal_ || !channel_) return true;
  std::optional<AssistantMessage> final_copy;
  if (is_terminal(event)) {
    terminal_ = true;
    // Copied here because the event is moved away further down.
    final_copy = terminal_message(event);
  }
  if (holds_ > 0) {
    // The held path takes no lock, so the atomic flag is all it consults.
    if (!channel_->receiver_open.load(std::memory_order_acquire)) return false;
    if (!held_) held_ = std::make_unique<detail::HeldEvents>();
    if (final_copy) held_->final_message = std::move(final_copy);
    held_->events.push_back(std::move(event));
    return true;
  }
  {
    std::lock_guard lock(channel_->mutex);
    if (!channel_->receiver_open) return false;
    // The final message goes in first: whoever reads the terminal event
    // finds it in place.
    if (final_copy) channel_->final_message = std::move(final_copy);
    channel_->queue.push_back(std::move(event));
  }
  // Notifying after the lock is released spares the woken consumer a wait for the mutex.
  channel_->changed.notify_one();
  return true;
}

void EventSender::hand_over() {
  if (!held_ || held_->events.empty() || !channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    // A relaxed load is enough, as close() stores the flag under this same mutex. If the receiver
    // is gone, the held events are simply cleared below.
    if (channel_->receiver_open.load(std::memory_order_relaxed)) {
      if (held_->final_message) channel_->final_message = std::move(held_->final_message);
      for (auto& event : held_->events) channel_->queue.push_back(std::move(event));
    }
  }
  held_->events.clear();
  // Moving from an optional leaves it engaged, so it has to be reset explicitly.
  held_->final_message.reset();
  channel_->changed.notify_one();
}

// ---- stream

EventStream::EventStream(std::shared_ptr<detail::EventChannel> channel)
    : channel_(std::move(channel)) {}

EventStream::EventStream(EventStream&& other) noexcept
    : channel_(std::move(other.channel_)), finished_(other.finished_) {}

EventStream& EventStream::operator=(EventStream&& other) noexcept {
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
    finished_ = other.finished_;
  }
  return *this;
}

EventStream::~EventStream() {
  close();
}

void EventStream::close() {
  if (!channel_) return;
  // These locals outlive the locked block, so the dropped events are destroyed after the mutex is
  // released and a pushing sender doesn't wait for that.
  std::deque<AssistantMessageEvent> dropped;
  std::deque<AssistantMessageEvent> dropped_taken;
  std::optional<AssistantMessage> dropped_final;
  dropped_taken.swap(channel_->taken);
  {
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_open.store(false, std::memory_order_release);
    dropped.swap(channel_->queue);
    dropped_final.swap(channel_->final_message);
  }
  channel_.reset();
}

std::optional<AssistantMessageEvent> EventStream::next() {
  // The maximum duration stands for no limit, so an empty result means the stream ended and never
  // a timeout.
  Next received = next_for(std::chrono::nanoseconds::max());
  return std::move(received.event);
}

EventStream::Next EventStream::next_for(std::chrono::nanoseconds limit) {
  if (finished_ || !channel_) return {Received::End, std::nullopt};
  auto& taken = channel_->taken;
  // The lock is needed only when the local batch is used up. With 5 events queued, the first call
  // swaps all 5 over and the next 4 return without locking.
  if (taken.empty()) {
    std::unique_lock lock(channel_->mutex);
    auto ready = [&] { return !channel_->queue.empty() || !channel_->sender_open; };
    // The unlimited case uses plain wait, because wait_for would add the maximum to the current
    // time and overflow.
    if (limit == std::chrono::nanoseconds::max()) {
      channel_->changed.wait(lock, ready);
    } else if (!channel_->changed.wait_for(lock, limit, ready)) {
      return {Received::TimedOut, std::nullopt};
    }
    // The wait ended with nothing queued, so the sender must have closed. Events left behind by a
    // closed sender are still delivered first.
    if (channel_->queue.empty()) return {Received::End, std::nullopt};
    taken.swap(channel_->queue);
  }
  AssistantMessageEvent event = std::move(taken.front());
  taken.pop_front();
  // From here on calls return End at once, even if the sender is still open.
  if (is_terminal(event)) finished_ = true;
  return {Received::Event, std::move(event)};
}

// Waits for the terminal message without taking events from the queue. The message is moved out,
// so it is handed over once; a later call gets the ended error when the sender has closed.
Result<AssistantMessage> EventStream::final_message() {
  if (!channel_) return fail(std::string(kEventStreamEnded));
  std::unique_lock lock(channel_->mutex);
  channel_->changed.wait(lock, [&] { return channel_->final_message || !channel_->sender_open; });
  if (!channel_->final_message) return fail(std::string(kEventStreamEnded));
  AssistantMessage message = std::move(*channel_->final_message);
  channel_->final_message.reset();
  return message;
}

}  // namespace qel::ai
