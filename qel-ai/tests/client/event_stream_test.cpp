// The event stream between the producer and the consumer: order, the one
// terminal event, producers and consumers that leave, timed waits, threads
// and held events.
#include "qel/ai/event_stream.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace qel::ai {
namespace {

using namespace std::chrono_literals;

AssistantMessage message(std::string model) {
  AssistantMessage m;
  m.model = std::move(model);
  return m;
}

AssistantMessageEvent start() {
  return StartEvent{PartialMessage::of({})};
}
AssistantMessageEvent text_delta(std::string text) {
  return TextDeltaEvent{0, std::move(text), PartialMessage::of({})};
}
AssistantMessageEvent done(std::string model) {
  return DoneEvent{DoneReason::Stop, message(model)};
}
AssistantMessageEvent error(std::string model) {
  return ErrorEvent{ErrorReason::Error, message(model)};
}

std::vector<EventKind> drain(EventStream& stream) {
  std::vector<EventKind> kinds;
  while (auto event = stream.next()) kinds.push_back(event_kind(*event));
  return kinds;
}

TEST(EventStream, DeliversInOrderAndTheFinalMessageIsDones) {
  auto [sender, stream] = new_event_stream();
  EXPECT_TRUE(sender.push(start()));
  EXPECT_TRUE(sender.push(text_delta("a")));
  EXPECT_TRUE(sender.push(text_delta("b")));
  EXPECT_TRUE(sender.push(done("m1")));
  { EventSender gone = std::move(sender); }
  EXPECT_EQ(drain(stream), (std::vector<EventKind>{EventKind::Start, EventKind::TextDelta,
                                                   EventKind::TextDelta, EventKind::Done}));
  auto final_message = stream.final_message();
  ASSERT_TRUE(final_message);
  EXPECT_EQ(*final_message, message("m1"));
}

TEST(EventStream, OnlyTheFirstTerminalEventCounts) {
  for (bool error_first : {false, true}) {
    auto [sender, stream] = new_event_stream();
    EXPECT_TRUE(sender.push(error_first ? error("first") : done("first")));
    EXPECT_TRUE(sender.push(error("second")));
    EXPECT_TRUE(sender.push(text_delta("late")));
    // Ready before the consumer read anything.
    auto final_message = stream.final_message();
    ASSERT_TRUE(final_message);
    EXPECT_EQ(final_message->model, "first");
    auto first = stream.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(event_kind(*first), error_first ? EventKind::Error : EventKind::Done);
    // The end comes at once, although the producer still holds its half.
    EXPECT_EQ(stream.next_for(1s).kind, EventStream::Received::End);
  }
}

TEST(EventStream, AProducerGoneWithoutTerminalEndsTheStream) {
  for (int pushed : {0, 3}) {
    auto [sender, stream] = new_event_stream();
    if (pushed) {
      sender.push(start());
      sender.push(text_delta("a"));
      sender.push(text_delta("b"));
    }
    { EventSender gone = std::move(sender); }
    EXPECT_EQ(drain(stream).size(), static_cast<size_t>(pushed));
    auto final_message = stream.final_message();
    ASSERT_FALSE(final_message);
    EXPECT_EQ(final_message.error(),
              "assistant-message event stream ended without a terminal Done/Error event");
  }
}

TEST(EventStream, PushesAfterTheConsumerLeftAreFalseUntilTheTerminal) {
  auto [sender, stream] = new_event_stream();
  { EventStream gone = std::move(stream); }
  EXPECT_FALSE(sender.push(start()));
  EXPECT_FALSE(sender.push(text_delta("x")));
  EXPECT_FALSE(sender.push(done("m")));
  EXPECT_TRUE(sender.push(text_delta("after")));
}

TEST(EventStream, ATimedWaitTakesNothing) {
  auto [sender, stream] = new_event_stream();
  EXPECT_EQ(stream.next_for(5ms).kind, EventStream::Received::TimedOut);
  sender.push(text_delta("kept"));
  auto next = stream.next_for(1s);
  ASSERT_EQ(next.kind, EventStream::Received::Event);
  EXPECT_EQ(std::get<TextDeltaEvent>(*next.event).delta, "kept");
}

TEST(EventStream, CrossesThreadsWithoutLosingAnEvent) {
  auto [sender, stream] = new_event_stream();
  std::thread producer([sender = std::move(sender)]() mutable {
    for (int i = 0; i < 5000; ++i) sender.push(text_delta(std::to_string(i)));
    sender.push(done("end"));
  });
  int seen = 0;
  while (true) {
    auto next = stream.next_for(1ms);
    if (next.kind == EventStream::Received::TimedOut) continue;
    if (next.kind == EventStream::Received::End) break;
    if (event_kind(*next.event) == EventKind::TextDelta) {
      EXPECT_EQ(std::get<TextDeltaEvent>(*next.event).delta, std::to_string(seen));
      ++seen;
    }
  }
  producer.join();
  EXPECT_EQ(seen, 5000);
  EXPECT_EQ(stream.final_message()->model, "end");
}

TEST(EventStream, HeldEventsArriveTogetherWhenTheOutermostHoldEnds) {
  auto [sender, stream] = new_event_stream();
  {
    const EventSender::Hold outer(sender);
    EXPECT_TRUE(sender.push(start()));
    {
      const EventSender::Hold inner(sender);
      EXPECT_TRUE(sender.push(text_delta("a")));
    }
    EXPECT_EQ(stream.next_for(5ms).kind, EventStream::Received::TimedOut);
    EXPECT_TRUE(sender.push(text_delta("b")));
    EXPECT_TRUE(sender.push(done("held")));
    EXPECT_TRUE(sender.push(text_delta("late")));
  }
  // The final message is in place with the terminal event.
  auto final_message = stream.final_message();
  ASSERT_TRUE(final_message);
  EXPECT_EQ(final_message->model, "held");
  EXPECT_EQ(drain(stream), (std::vector<EventKind>{EventKind::Start, EventKind::TextDelta,
                                                   EventKind::TextDelta, EventKind::Done}));
}

TEST(EventStream, HeldEventsAreNotLostWhenTheSenderMoves) {
  auto [sender, stream] = new_event_stream();
  {
    const EventSender::Hold hold(sender);
    sender.push(start());
    EventSender moved = std::move(sender);
    moved.push(text_delta("a"));
    {
      const EventSender::Hold moved_hold(moved);
      moved.push(text_delta("b"));
      EventSender assigned = std::move(new_event_stream().first);
      assigned = std::move(moved);
      assigned.push(text_delta("c"));
    }
  }
  auto a = stream.next();
  ASSERT_TRUE(a);
  EXPECT_EQ(event_kind(*a), EventKind::Start);
  std::string text;
  while (auto event = stream.next()) text += std::get<TextDeltaEvent>(*event).delta;
  EXPECT_EQ(text, "abc");
}

TEST(EventStream, AHoldingProducerLearnsTheConsumerLeft) {
  auto [sender, stream] = new_event_stream();
  const EventSender::Hold hold(sender);
  EXPECT_TRUE(sender.push(start()));
  { EventStream gone = std::move(stream); }
  EXPECT_FALSE(sender.push(text_delta("x")));
  EXPECT_FALSE(sender.push(done("m")));
  EXPECT_TRUE(sender.push(text_delta("after")));
}

TEST(EventStream, HeldBurstsCrossThreadsWithoutLosingAnEvent) {
  auto [sender, stream] = new_event_stream();
  std::thread producer([sender = std::move(sender)]() mutable {
    for (int burst = 0; burst < 500; ++burst) {
      const EventSender::Hold hold(sender);
      for (int i = 0; i < 10; ++i) sender.push(text_delta(std::to_string(burst * 10 + i)));
    }
    const EventSender::Hold hold(sender);
    sender.push(done("end"));
  });
  int seen = 0;
  while (auto event = stream.next()) {
    if (event_kind(*event) != EventKind::TextDelta) continue;
    EXPECT_EQ(std::get<TextDeltaEvent>(*event).delta, std::to_string(seen));
    ++seen;
  }
  producer.join();
  EXPECT_EQ(seen, 5000);
  EXPECT_EQ(stream.final_message()->model, "end");
}

}  // namespace
}  // namespace qel::ai
