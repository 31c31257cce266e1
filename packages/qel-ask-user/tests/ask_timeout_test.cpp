// Deadlines on the call core with a clock the test moves: a question times
// out at its deadline and not before, and a deadline the clock cannot hold
// means none.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ask_call.hpp"
#include "qel/json/json.hpp"

namespace qel::ask {
namespace {

using json::Value;

// Records what the call core sends and how many replies it gives back; TearDown compares the two
// counts.
struct FakeDialog {
  std::vector<std::string> requests;
  int freed = 0;
};

// Answers "open" to every op, so a question here can end only by its deadline or a cancel. The
// reply is a malloc buffer that the caller owns and must hand back through fake_free_buffer.
extern "C" uint32_t fake_runtime_action(uint32_t action, const abi::HostStr* request,
                                        abi::HostStr* reply, void* ctx) noexcept {
  auto* fake = static_cast<FakeDialog*>(ctx);
  EXPECT_EQ(action, 17u);
  fake->requests.emplace_back(request->ptr, request->len);
  static const char kOpen[] = R"({"status":"open"})";
  // The length leaves out the terminating zero: 17 bytes of JSON from an array of 18.
  char* buffer = static_cast<char*>(std::malloc(sizeof kOpen - 1));
  std::memcpy(buffer, kOpen, sizeof kOpen - 1);
  *reply = abi::HostStr{buffer, sizeof kOpen - 1};
  return 0;
}

// The free callback is given no context pointer, so the fake it counts for has to be reachable
// from a global.
FakeDialog* freed_into = nullptr;
extern "C" void fake_free_buffer(const abi::HostStr* buffer) noexcept {
  std::free(const_cast<char*>(buffer->ptr));
  if (freed_into != nullptr) ++freed_into->freed;
}

// Drives ask_poll_locked with a clock that moves only when a test or the replaced sleep moves it,
// so no test waits in real time.
class AskTimeoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    freed_into = &fake_;
    host_.link = sdk::RuntimeLink{fake_runtime_action, fake_free_buffer, &fake_};
    host_.now = [this] { return now_; };
    host_.sleep = [this](std::chrono::milliseconds wait) { now_ += wait; };
  }
  void TearDown() override {
    // Each request got one allocated reply, so a lower count is a leak and a higher one a double
    // free.
    EXPECT_EQ(fake_.freed, static_cast<int>(fake_.requests.size()));
    freed_into = nullptr;
  }

  std::string op(size_t index) const {
    auto parsed = json::parse(fake_.requests.at(index));
    return parsed ? (*parsed)["op"].get<std::string>() : "?";
  }

  FakeDialog fake_;
  DialogHost host_;
  Instant now_{std::chrono::hours(1)};
};

// The second poll starts 1 ns before the deadline, so it still asks the dialog; its 25 ms wait
// then passes the deadline, yet it returns 0. The third finds the deadline gone and sends "cancel"
// without another "poll".
TEST_F(AskTimeoutTest, FiveSecondsAfterTheOpen) {
  AskCallState call("call", *json::parse(R"({"question":"q","timeout":5})"));
  EXPECT_EQ(ask_poll_locked(call, host_).status, 0u);
  now_ += std::chrono::seconds(5) - std::chrono::nanoseconds(1);
  auto pending = ask_poll_locked(call, host_);  // polls, then waits 25 ms
  EXPECT_EQ(pending.status, 0u);
  EXPECT_EQ(fake_.requests.size(), 2u);
  auto timed_out = ask_poll_locked(call, host_);
  EXPECT_EQ(timed_out.status, 2u);
  EXPECT_EQ(timed_out.text, "ask timed out");
  ASSERT_EQ(fake_.requests.size(), 3u);
  EXPECT_EQ(op(2), "cancel");
  EXPECT_FALSE(call.shown.has_value());
}

// 9223372036 seconds just fit a signed 64-bit count of nanoseconds, but not once the clock's 3600
// seconds are added, so no deadline is set.
TEST_F(AskTimeoutTest, NoTimeoutWaitsWithoutLimit) {
  for (const char* arguments :
       {R"({"question":"q"})", R"({"question":"q","timeout":18446744073709551615})",
        R"({"question":"q","timeout":9223372036})"}) {
    SCOPED_TRACE(arguments);
    // Three rounds of 100 years add up to about 9.46e9 seconds, more than such a count holds, so
    // each round starts over.
    now_ = Instant{std::chrono::hours(1)};
    AskCallState call("call", *json::parse(arguments));
    EXPECT_EQ(ask_poll_locked(call, host_).status, 0u);
    now_ += std::chrono::hours(24 * 365 * 100);
    EXPECT_EQ(ask_poll_locked(call, host_).status, 0u);
  }
}

// request_cancel sends nothing here; the poll sees the flag after its wait, sends the one "cancel"
// and fails in the same call.
TEST_F(AskTimeoutTest, TheWaitSeesACancelThatArrivesDuringIt) {
  AskCallState call("call", *json::parse(R"({"question":"q"})"));
  EXPECT_EQ(ask_poll_locked(call, host_).status, 0u);
  host_.sleep = [&](std::chrono::milliseconds) { call.request_cancel(); };
  auto cancelled = ask_poll_locked(call, host_);
  EXPECT_EQ(cancelled.status, 2u);
  EXPECT_EQ(cancelled.text, "ask cancelled");
  ASSERT_EQ(fake_.requests.size(), 3u);
  EXPECT_EQ(op(1), "poll");
  EXPECT_EQ(op(2), "cancel");
}

}  // namespace
}  // namespace qel::ask
