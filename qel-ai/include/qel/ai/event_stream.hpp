#pragma once
// One streamed answer between the task that produces its events and the
// code that consumes them: a first-in-first-out queue without a limit, and a
// slot for the final message. At most one terminal event (done or error)
// ever reaches the consumer, and the final message is in its slot before
// that event can be read.
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "qel/ai/events.hpp"
#include "qel/ai/message.hpp"
#include "qel/result.hpp"

namespace qel::ai {

// Why awaiting the final message fails when the producer went away without
// a terminal event.
inline constexpr std::string_view kEventStreamEnded =
    "assistant-message event stream ended without a terminal Done/Error event";

namespace detail {
struct EventChannel;
struct HeldEvents;
}  // namespace detail

// The producing half, owned by one producer. Dropping it ends the events.
class EventSender {
 public:
  explicit EventSender(std::shared_ptr<detail::EventChannel> channel);
  EventSender(EventSender&& other) noexcept;
  EventSender& operator=(EventSender&& other) noexcept;
  EventSender(const EventSender&) = delete;
  EventSender& operator=(const EventSender&) = delete;
  ~EventSender();

  // Never waits. True when the event was queued, or discarded because a
  // terminal event came before it; false when the consumer is gone and no
  // terminal event came before (the event is discarded).
  bool push(AssistantMessageEvent event);

  // Holds the events pushed while it lives and hands them over together when
  // it ends: a producer that makes many events from one piece of input wakes
  // the consumer once for them, not once each. Nested holds hand over at the
  // outermost's end.
  class Hold {
   public:
    explicit Hold(EventSender& sender) : sender_(sender) { ++sender_.holds_; }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
      if (--sender_.holds_ == 0) sender_.hand_over();
    }

   private:
    EventSender& sender_;
  };

 private:
  void close();
  void hand_over();

  std::shared_ptr<detail::EventChannel> channel_;
  std::unique_ptr<detail::HeldEvents> held_;
  int holds_ = 0;
  bool terminal_ = false;
};

// The consuming half. Dropping it discards what is queued; later pushes
// return false up to the first terminal event.
class EventStream {
 public:
  explicit EventStream(std::shared_ptr<detail::EventChannel> channel);
  EventStream(EventStream&& other) noexcept;
  EventStream& operator=(EventStream&& other) noexcept;
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  ~EventStream();

  enum class Received { Event, End, TimedOut };
  struct Next {
    Received kind = Received::End;
    std::optional<AssistantMessageEvent> event;  // Received::Event only
  };

  // The next event; the end once the producer has gone and the queue is
  // empty, and at once after a terminal event was taken. Blocks.
  std::optional<AssistantMessageEvent> next();
  // The same, waiting at most `limit`; a wait that times out takes nothing.
  Next next_for(std::chrono::nanoseconds limit);

  // The message of the first terminal event, or kEventStreamEnded when the
  // producer went away without one. Blocks until either is known.
  Result<AssistantMessage> final_message();

 private:
  void close();

  std::shared_ptr<detail::EventChannel> channel_;
  bool finished_ = false;
};

std::pair<EventSender, EventStream> new_event_stream();

}  // namespace qel::ai
