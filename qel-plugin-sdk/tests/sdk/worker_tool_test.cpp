/*
 * Drives tools whose body runs on a thread of its own while the host polls by token. The body
 * reports progress and watches for cancellation through its WorkerCall, and its returned outcome
 * is handed to a single poll. Cancel and release are the functions simple tools use too, but here
 * release also waits for the body to end, unless the body itself makes the call. Many bodies
 * capture test locals by reference, so gates and atomics fix the order of events, and a test must
 * not return while such a body can still run.
 */
#include "qel/sdk/worker_tool.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qel/sdk/boundary.hpp"
#include "qel/sdk/simple_tool.hpp"
#include "test_gate.hpp"

namespace qel::sdk {
namespace {

using namespace std::chrono_literals;

using test_support::Gate;

// The host's side of on_update: records each text and hands it back.
struct Updates {
  // Guards texts, since two polling threads may share one Updates and deliver into it at the same
  // time.
  std::mutex lock;
  std::vector<std::string> texts;
};
// ctx is the Updates pointer that poll_worker gave to worker_poll. The text is copied first,
// because free_result ends the life of the buffer.
extern "C" void record_update(const abi::HostStr* text, void* ctx) noexcept {
  auto* updates = static_cast<Updates*>(ctx);
  {
    std::lock_guard guard(updates->lock);
    updates->texts.emplace_back(text->ptr, text->len);
  }
  free_result(text);
}

int g_argument_frees = 0;
extern "C" void count_argument_free(const abi::HostStr* buffer) noexcept {
  ++g_argument_frees;
  // The buffer must come from malloc, so this function can't be paired with arguments that live in
  // a std::string.
  std::free(const_cast<char*>(buffer->ptr));
}

// With CancelAnswer::FromWork a cancel only raises the flag, and polls keep reporting the call as
// running until the body returns its own outcome.
const WorkerPollTexts kWorkerTexts{PollTexts::for_subject("job"), "", CancelAnswer::FromWork, ""};
// With CancelAnswer::AtOnce a cancelled call is answered "job cancelled" whatever the body is
// doing. "still going" is the text of a running poll.
const WorkerPollTexts kCancelAtOnce{PollTexts::for_subject("job"), "still going",
                                    CancelAnswer::AtOnce, ""};
// The first member is the stack size asked for, the second the text a poll gives when the body
// throws.
constexpr WorkerOptions kOptions{0, "job worker panicked"};

uint64_t start(WorkerBody body, const std::string& arguments = "{}",
               const WorkerOptions& options = kOptions) {
  const abi::HostStr call_id{"call-7", 6};
  const abi::HostStr args{arguments.data(), arguments.size()};
  // The null free function leaves the argument bytes with the caller, so literals and temporaries
  // can be passed here.
  return start_worker_call(&call_id, &args, nullptr, options, std::move(body));
}

struct WorkerAnswer {
  uint32_t status;
  std::string text;
};
// The sink and its context go together: without updates the poll has no sink, and pending progress
// is not delivered.
WorkerAnswer poll_worker(uint64_t token, const WorkerPollTexts& texts = kWorkerTexts,
                         Updates* updates = nullptr) {
  abi::PollResult result = worker_poll(token, updates ? record_update : nullptr, updates, texts);
  WorkerAnswer answer{result.status, std::string(result.text.ptr, result.text.len)};
  free_result(&result.text);
  return answer;
}

// Returns the first answer that isn't "running", failures and unknown tokens included. There is no
// time limit, so a body that never ends hangs the test.
WorkerAnswer poll_worker_until_final(uint64_t token, const WorkerPollTexts& texts = kWorkerTexts,
                                     Updates* updates = nullptr) {
  for (;;) {
    WorkerAnswer answer = poll_worker(token, texts, updates);
    if (answer.status != abi::kPollRunning) return answer;
    std::this_thread::sleep_for(1ms);
  }
}

// Some tests assert a count of exactly zero, so a worker left behind by an earlier test would make
// them fail.
void wait_for_no_workers() {
  while (running_worker_threads() != 0) std::this_thread::sleep_for(1ms);
}

TEST(WorkerTool, RunsTheBodyOnItsOwnThreadAndAnswersItsOutcomeOnce) {
  const auto host_thread = std::this_thread::get_id();
  std::atomic<bool> other_thread{false};
  const uint64_t token = start(
      [&](WorkerCall& call) {
        other_thread = std::this_thread::get_id() != host_thread;
        return ToolOutcome::success(call.call_id() + " " + call.arguments().dump());
      },
      R"({"a":1})");
  ASSERT_NE(token, 0u);
  const WorkerAnswer final = poll_worker_until_final(token);
  EXPECT_EQ(final.status, abi::kPollDone);
  EXPECT_EQ(final.text, R"(call-7 {"a":1})");
  EXPECT_TRUE(other_thread);
  // The outcome was handed out by the poll above, so from now on the call only reports that it is
  // over.
  EXPECT_EQ(poll_worker(token).text, "job polled after completion");
  release_tool_call(token);
  EXPECT_EQ(poll_worker(token).text, "invalid or destroyed tool handle");
  EXPECT_EQ(poll_worker(0).text, "null job handle");
  wait_for_no_workers();
}

TEST(WorkerTool, PollNeverWaitsForTheWork) {
  // The body holds a reference to this gate, so the gate has to be opened and the worker gone
  // before the test returns.
  Gate gate;
  const uint64_t token = start([&](WorkerCall&) {
    gate.wait();
    return ToolOutcome::failure("late");
  });
  // The body is held at the gate: every poll answers at once.
  for (int i = 0; i < 5; ++i) {
    const WorkerAnswer answer = poll_worker(token, kCancelAtOnce);
    EXPECT_EQ(answer.status, abi::kPollRunning);
    EXPECT_EQ(answer.text, "still going");
  }
  gate.open();
  const WorkerAnswer final = poll_worker_until_final(token);
  EXPECT_EQ(final.status, abi::kPollFailed);
  EXPECT_EQ(final.text, "late");
  release_tool_call(token);
  wait_for_no_workers();
}

TEST(WorkerTool, ShowsOnlyTheLatestProgressAndKeepsItForAPollWithASink) {
  Gate offered;
  Gate finish;
  const uint64_t token = start([&](WorkerCall& call) {
    call.report_progress("one");
    call.report_progress("two");
    // Both reports are made before this gate opens, so no poll can fall between them. "two"
    // replaces "one", which no sink ever sees.
    offered.open();
    finish.wait();
    call.report_progress("three");
    return ToolOutcome::success("{}");
  });
  offered.wait();
  Updates updates;
  // Without a sink the progress waits.
  EXPECT_EQ(poll_worker(token).status, abi::kPollRunning);
  EXPECT_EQ(poll_worker(token, kWorkerTexts, &updates).status, abi::kPollRunning);
  EXPECT_EQ(updates.texts, std::vector<std::string>{"two"});
  // Nothing new: no second call.
  EXPECT_EQ(poll_worker(token, kWorkerTexts, &updates).status, abi::kPollRunning);
  EXPECT_EQ(updates.texts.size(), 1u);
  // From here the body may report "three" and finish before the next poll. That poll must then
  // deliver the progress and the outcome together.
  finish.open();
  // Progress offered just before the outcome still reaches the host.
  EXPECT_EQ(poll_worker_until_final(token, kWorkerTexts, &updates).status, abi::kPollDone);
  EXPECT_EQ(updates.texts, (std::vector<std::string>{"two", "three"}));
  release_tool_call(token);
  wait_for_no_workers();
}

TEST(WorkerTool, CancelSetsTheFlagTheWorkWatches) {
  // Only the flag ends this body. If cancel failed to set it, the polling loop below would never
  // finish.
  const uint64_t token = start([](WorkerCall& call) {
    while (!call.cancelled()) std::this_thread::sleep_for(1ms);
    return ToolOutcome::failure("job stopped");
  });
  EXPECT_EQ(poll_worker(token).status, abi::kPollRunning);
  cancel_tool_call(token);
  // The work's own outcome is the answer.
  EXPECT_EQ(poll_worker_until_final(token).text, "job stopped");
  release_tool_call(token);
  wait_for_no_workers();
}

TEST(WorkerTool, CancelAnsweredAtOnceWhenTheToolSaysSo) {
  Gate gate;
  const uint64_t token = start([&](WorkerCall&) {
    gate.wait();
    return ToolOutcome::success("{}");
  });
  cancel_tool_call(token);
  // The body is still held at the gate, so this answer can't have come from its outcome.
  EXPECT_EQ(poll_worker(token, kCancelAtOnce).text, "job cancelled");
  gate.open();
  wait_for_no_workers();
  // Also after the work finished: the cancelled answer stays.
  EXPECT_EQ(poll_worker(token, kCancelAtOnce).text, "job cancelled");
  release_tool_call(token);
}

// Set when the body's captures are destroyed.
struct Dropped {
  explicit Dropped(std::atomic<bool>& flag) : flag_(flag) {}
  // Runs when the last shared_ptr owner goes, which tells the test that the body object itself has
  // been destroyed and not merely returned.
  ~Dropped() { flag_ = true; }
  std::atomic<bool>& flag_;
};

TEST(WorkerTool, ReleaseReturnsOnlyOnceTheWorkHasEnded) {
  std::atomic<bool> ended{false};
  std::atomic<bool> captures_gone{false};
  std::atomic<bool> started{false};
  auto kept = std::make_shared<Dropped>(captures_gone);
  const uint64_t token = start([&, kept](WorkerCall& call) {
    started = true;
    while (!call.cancelled()) std::this_thread::sleep_for(1ms);
    // Work that takes a while to wind down after its flag is still waited for.
    std::this_thread::sleep_for(20ms);
    // The call object must stay usable while release is waiting, so late progress is accepted even
    // though no poll will fetch it.
    call.report_progress("after release");
    ended = true;
    return ToolOutcome::success("{}");
  });
  // Drops the test's own reference. Otherwise captures_gone would stay false however promptly the
  // worker destroyed its body.
  kept.reset();
  while (!started) std::this_thread::sleep_for(1ms);
  // No cancel comes before this, so release has to raise the flag itself; waiting without doing so
  // would deadlock with the loop in the body.
  release_tool_call(token);
  // Checked without any waiting: a release that returned early would leave these flags false
  // during the 20 ms wind-down.
  EXPECT_TRUE(ended);
  EXPECT_TRUE(captures_gone);
  EXPECT_EQ(running_worker_threads(), 0u);
  EXPECT_EQ(poll_worker(token).text, "invalid or destroyed tool handle");
  // A second release and unknown tokens return at once.
  release_tool_call(token);
  release_tool_call(0);
  release_tool_call(987654321);
}

// The work is inside a host call that does not look at the flag (a slow
// runtime action): a release from another host thread returns once that
// call has returned and the work has seen the flag.
TEST(WorkerTool, ReleaseDuringASlowHostCallWaitsForItWithoutADeadlock) {
  Gate host_answers;
  std::atomic<bool> in_host_call{false};
  std::atomic<bool> host_call_returned{false};
  const uint64_t token = start([&](WorkerCall& call) {
    in_host_call = true;
    host_answers.wait();
    host_call_returned = true;
    return call.cancelled() ? ToolOutcome::failure("stopped") : ToolOutcome::success("{}");
  });
  while (!in_host_call) std::this_thread::sleep_for(1ms);
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    release_tool_call(token);
    released = true;
  });
  // Gives the releaser time to return too early. It can't return properly yet, because the body
  // sits at the gate and has not looked at its flag.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(released);
  // Other calls go on meanwhile.
  const uint64_t other = start([](WorkerCall&) { return ToolOutcome::success("other"); });
  // A whole second call runs while the release is blocked, so release must not hold a lock that
  // start, poll or another release needs.
  EXPECT_EQ(poll_worker_until_final(other).text, "other");
  release_tool_call(other);
  // Has to come before the join: the releaser waits for the body, and the body waits for this
  // gate.
  host_answers.open();
  releaser.join();
  EXPECT_TRUE(host_call_returned);
  EXPECT_EQ(running_worker_threads(), 0u);
}

// A host may release a call while serving one of its runtime actions, on
// the call's own thread: that release cannot wait for itself.
TEST(WorkerTool, ReleaseFromTheCallsOwnThreadDoesNotWaitForItself) {
  // The body can't know its token until start has returned, so it spins until the test stores the
  // value here.
  std::atomic<uint64_t> own_token{0};
  std::atomic<bool> saw_cancel{false};
  const uint64_t token = start([&](WorkerCall& call) {
    while (own_token == 0) std::this_thread::sleep_for(1ms);
    release_tool_call(own_token);
    // The token is already gone from the host's view, yet the body still uses its call, so the
    // record has to outlive its own release.
    saw_cancel = call.cancelled();
    return ToolOutcome::success("{}");
  });
  own_token = token;
  // This wait replaces the one release could not do, and it keeps the captured atomics alive until
  // the body has finished with them.
  wait_for_no_workers();
  EXPECT_TRUE(saw_cancel);
  EXPECT_EQ(poll_worker(token).text, "invalid or destroyed tool handle");
}

TEST(WorkerTool, AThrowingBodyFinishesTheCallWithTheFaultText) {
  const uint64_t token =
      start([](WorkerCall&) -> ToolOutcome { throw std::runtime_error("broken"); });
  const WorkerAnswer final = poll_worker_until_final(token);
  EXPECT_EQ(final.status, abi::kPollFailed);
  // The answer is the fixed text from the options; the exception's own "broken" doesn't reach the
  // host.
  EXPECT_EQ(final.text, "job worker panicked");
  release_tool_call(token);
  wait_for_no_workers();
}

// Must run on the thread being measured. A failed query gives 0, which fails the size check
// instead of passing unnoticed.
size_t own_stack_size() {
  pthread_attr_t attributes;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &size);
    // pthread_getattr_np initializes the attributes on success, so they are destroyed only in this
    // branch.
    pthread_attr_destroy(&attributes);
  }
  return size;
}

TEST(WorkerTool, TheWorkGetsTheStackItAskedFor) {
  std::atomic<size_t> stack{0};
  const uint64_t token = start(
      [&](WorkerCall&) {
        stack = own_stack_size();
        return ToolOutcome::success("{}");
      },
      "{}", WorkerOptions{kWorkerStack2MiB, "x"});
  poll_worker_until_final(token);
  // At least, not exactly, since the system may give a thread more stack than was asked for.
  EXPECT_GE(stack.load(), kWorkerStack2MiB);
  release_tool_call(token);
  wait_for_no_workers();
}

TEST(WorkerTool, SetupFaultAnswersTokenZeroAndStillReturnsTheArguments) {
  // No system can map a stack this large: the thread cannot be created.
  const WorkerOptions impossible{size_t{1} << 52, "x"};
  std::atomic<bool> ran{false};
  const std::string arguments = "{\"a\":1}";
  // The arguments go on the heap because start_worker_call hands them to count_argument_free,
  // which frees them. The test must not free them again.
  auto* bytes = static_cast<char*>(std::malloc(arguments.size()));
  std::memcpy(bytes, arguments.data(), arguments.size());
  const abi::HostStr args{bytes, arguments.size()};
  const abi::HostStr call_id{nullptr, 0};
  g_argument_frees = 0;
  const uint64_t token =
      start_worker_call(&call_id, &args, count_argument_free, impossible, [&](WorkerCall&) {
        ran = true;
        return ToolOutcome::success("{}");
      });
  EXPECT_EQ(token, 0u);
  // One release, although no call came into being: a host that gets token 0 must not free the
  // arguments itself.
  EXPECT_EQ(g_argument_frees, 1);
  EXPECT_FALSE(ran);
  EXPECT_EQ(running_worker_threads(), 0u);
}

TEST(WorkerTool, AStartFailureTextMakesTheFirstPollFailWithTheReason) {
  // The third member is the prefix for start failures. With it the same impossible stack gives a
  // real token, and the reason arrives through the first poll.
  const WorkerOptions impossible{size_t{1} << 52, "x", "unable to start job worker: "};
  std::atomic<bool> ran{false};
  const uint64_t token = start(
      [&](WorkerCall&) {
        ran = true;
        return ToolOutcome::success("{}");
      },
      "{}", impossible);
  ASSERT_NE(token, 0u);
  const WorkerAnswer first = poll_worker(token);
  EXPECT_EQ(first.status, abi::kPollFailed);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // size check below shows that a reason follows the prefix.
  EXPECT_EQ(first.text.rfind("unable to start job worker: ", 0), 0u) << first.text;
  EXPECT_GT(first.text.size(), std::string("unable to start job worker: ").size());
  EXPECT_EQ(poll_worker(token).text, "job polled after completion");
  release_tool_call(token);
  EXPECT_FALSE(ran);
  EXPECT_EQ(running_worker_threads(), 0u);
}

// A check refuses in start: the first poll fails with its text and no
// thread is started; arguments it accepts go on to the work as usual.
std::optional<std::string> needs_name(const json::Value& arguments) {
  // nullopt accepts the arguments and a string refuses them. The object test comes first, so
  // arguments that parsed to null are refused too.
  if (arguments.is_object() && arguments.contains("name")) return std::nullopt;
  return std::string("missing name");
}

TEST(WorkerTool, ACheckThatRefusesFailsTheFirstPollWithoutAThread) {
  constexpr WorkerOptions kChecked{0, "x", "", needs_name};
  struct Case {
    const char* arguments;
    uint32_t status;
    const char* text;
    bool ran;
  };
  // "not json" is parsed to null before the check sees it, which is why it is refused with the
  // same text as "{}".
  const Case cases[] = {{"{}", abi::kPollFailed, "missing name", false},
                        {"not json", abi::kPollFailed, "missing name", false},
                        {"{\"name\":1}", abi::kPollDone, "{}", true}};
  for (const Case& c : cases) {
    std::atomic<bool> ran{false};
    const uint64_t token = start(
        [&](WorkerCall&) {
          ran = true;
          return ToolOutcome::success("{}");
        },
        c.arguments, kChecked);
    ASSERT_NE(token, 0u);
    // A refused call must fail on its very first poll, so only the accepted one may be polled
    // repeatedly.
    const WorkerAnswer first = c.ran ? poll_worker_until_final(token) : poll_worker(token);
    EXPECT_EQ(first.status, c.status) << c.arguments;
    EXPECT_EQ(first.text, c.text);
    EXPECT_EQ(poll_worker(token).text, "job polled after completion");
    release_tool_call(token);
    wait_for_no_workers();
    EXPECT_EQ(ran.load(), c.ran) << c.arguments;
  }
}

// Both kinds of call share one registry and one release function, but worker_poll accepts only its
// own kind of record. A simple call's live token is therefore unknown to it.
TEST(WorkerTool, ARecordOfTheOtherDesignIsAnUnknownToken) {
  const abi::HostStr args{"{}", 2};
  const uint64_t simple = start_tool_call(nullptr, &args, nullptr);
  EXPECT_EQ(poll_worker(simple).text, "invalid or destroyed tool handle");
  release_tool_call(simple);
}

// Two host threads poll one call at once: the outcome is handed out exactly
// once, and every other answer is "running" or "after completion".
TEST(WorkerToolConcurrency, TwoConcurrentPollsOfOneToken) {
  // Repeated because each round can interleave the two pollers and the worker differently.
  for (int round = 0; round < 50; ++round) {
    const uint64_t token = start([](WorkerCall& call) {
      for (int i = 0; i < 20; ++i) call.report_progress(std::to_string(i));
      return ToolOutcome::success("done");
    });
    std::atomic<int> finals{0};
    std::atomic<int> after{0};
    Updates updates;
    auto poller = [&] {
      for (;;) {
        const WorkerAnswer answer = poll_worker(token, kWorkerTexts, &updates);
        if (answer.status == abi::kPollDone) {
          ++finals;
          return;
        }
        if (answer.text == "job polled after completion") {
          ++after;
          return;
        }
        // A failed ASSERT returns only from this lambda, so the poller stops and the joins below
        // still work. The loop doesn't sleep, which keeps the two pollers colliding.
        ASSERT_EQ(answer.status, abi::kPollRunning) << answer.text;
      }
    };
    std::thread a(poller);
    std::thread b(poller);
    a.join();
    b.join();
    EXPECT_EQ(finals, 1);
    // One poller takes the outcome and the other must find the call completed; a lost or doubled
    // outcome would change these counts.
    EXPECT_EQ(after, 1);
    release_tool_call(token);
  }
  wait_for_no_workers();
}

TEST(WorkerToolConcurrency, CancelDuringAPoll) {
  for (int round = 0; round < 50; ++round) {
    const uint64_t token = start([](WorkerCall& call) {
      while (!call.cancelled()) call.report_progress("tick");
      return ToolOutcome::failure("job stopped");
    });
    std::thread canceller([&] {
      // Moves the cancel from 0 microseconds in round 0 to 980 in round 49, so it meets the polls
      // at different moments.
      std::this_thread::sleep_for(std::chrono::microseconds(round * 20));
      cancel_tool_call(token);
    });
    Updates updates;
    const WorkerAnswer final = poll_worker_until_final(token, kWorkerTexts, &updates);
    // Joined before the release, so that the cancel always meets a live token and the reference to
    // it stays valid.
    canceller.join();
    EXPECT_EQ(final.text, "job stopped");
    release_tool_call(token);
  }
  wait_for_no_workers();
}

// Many calls at once, polled, cancelled and released from several host
// threads: each finishes exactly once and no worker outlives its work.
TEST(WorkerToolConcurrency, TheDesignUnderLoad) {
  constexpr int kCalls = 64;
  std::vector<uint64_t> tokens;
  for (int i = 0; i < kCalls; ++i) {
    // i is captured by value because the body outlives this loop step, and its text has to be this
    // call's own number.
    tokens.push_back(start([i](WorkerCall& call) {
      for (int step = 0; step < 50 && !call.cancelled(); ++step) {
        call.report_progress("step " + std::to_string(step));
        std::this_thread::yield();
      }
      // A cancelled body merely stops early and still returns success, so the cancelled calls
      // count as finished as well.
      return ToolOutcome::success(std::to_string(i));
    }));
    ASSERT_NE(tokens.back(), 0u);
  }
  std::atomic<int> finished{0};
  std::vector<std::thread> hosts;
  for (int host = 0; host < 4; ++host) {
    hosts.emplace_back([&, host] {
      Updates updates;
      // Each host takes every fourth call, so host 1 polls 1, 5, 9 and so on up to 61. No two
      // hosts poll the same token.
      for (int i = host; i < kCalls; i += 4) {
        // Hits calls 0, 8, 16 up to 56, which all belong to host 0.
        if (i % 8 == 0) cancel_tool_call(tokens[i]);
        const WorkerAnswer final = poll_worker_until_final(tokens[i], kWorkerTexts, &updates);
        if (final.status == abi::kPollDone && final.text == std::to_string(i)) ++finished;
        // Half of the calls are released by another host thread than the
        // one that polled them.
        if (i % 2 == 0) release_tool_call(tokens[i]);
      }
    });
  }
  for (auto& thread : hosts) thread.join();
  // The odd calls were polled by hosts 1 and 3 and are released here, after the joins, when no
  // thread can still be polling them.
  for (int i = 1; i < kCalls; i += 2) release_tool_call(tokens[i]);
  EXPECT_EQ(finished, kCalls);
  wait_for_no_workers();
}

}  // namespace
}  // namespace qel::sdk
