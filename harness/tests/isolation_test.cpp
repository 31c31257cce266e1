// Each table reaches only its own host and plug-in: several hosts at once,
// several plug-ins in one host, and plug-in threads that outlive their host.
#include <atomic>
#include <string>
#include <thread>
#include <utility>

#include "test_support.hpp"

namespace qel::harness::testing {
namespace {

size_t count_actions(const Host& host, uint32_t code) {
  size_t n = 0;
  for (const ActionRecord& a : host.actions()) n += a.action == code ? 1 : 0;
  return n;
}

// Calls the linger tool with `handle` as its runtimeHandle (the call ends
// and is released, its thread left behind), then the wake command that has
// that thread act: the call's token and the command's reply.
std::pair<uint64_t, std::string> linger_then_wake(Host& host, uint64_t handle) {
  CallContext context;
  context.runtime_handle = handle;
  auto lingering = host.call_tool("linger", Value::object(), context);
  if (!lingering.ok()) {
    ADD_FAILURE() << lingering.error();
    return {};
  }
  auto woken = host.run_command("wake", "");
  if (!woken.ok()) {
    ADD_FAILURE() << woken.error();
    return {lingering->token, ""};
  }
  return {lingering->token, woken->reply};
}

TEST(Isolation, TwoLiveHostsServeOnlyTheirOwnPlugins) {
  Host first;
  Host second;
  load_ok(first, kWellBehaved);
  load_ok(second, kThreaded);
  const Value actions = {{"actions", {{{"code", 1}, {"request", {{"text", "to first"}}}}}}};
  ASSERT_TRUE(first.call_tool("act", actions).ok());
  auto spun = second.call_tool("spin", Value{{"threads", 2}, {"actions", 3}});
  ASSERT_TRUE(spun.ok()) << spun.error();

  EXPECT_EQ(count_actions(first, 1), 1u);
  EXPECT_EQ(count_actions(second, 1), 6u);
  EXPECT_FALSE(first.call_tool("spin", Value::object()).ok());
  EXPECT_FALSE(second.call_tool("act", Value::object()).ok());
  for (const Registration& r : first.registrations()) EXPECT_EQ(r.plugin, kWellBehaved);
  for (const Registration& r : second.registrations()) EXPECT_EQ(r.plugin, kThreaded);
  EXPECT_TRUE(first.breaches().empty());
  EXPECT_TRUE(second.breaches().empty());
}

TEST(Isolation, EachPluginOfOneHostHasItsOwnTable) {
  Host host;
  load_ok(host, kWellBehaved);
  load_ok(host, kThreaded);
  // Registered from the plug-in's own threads, long after its load returned.
  auto more = host.run_command("register_more", "2");
  ASSERT_TRUE(more.ok()) << more.error();
  size_t late_flags = 0;
  for (const Registration& r : host.registrations()) {
    if (r.name.rfind("late-", 0) != 0) continue;
    ++late_flags;
    EXPECT_EQ(r.plugin, kThreaded) << r.name;
  }
  EXPECT_EQ(late_flags, 8u);
}

TEST(Isolation, RegistrationsCanBeReadWhilePluginThreadsRegister) {
  Host host;
  load_ok(host, kThreaded);
  std::atomic<bool> done{false};
  std::thread registering([&] {
    (void)host.run_command("register_more", "200");
    done = true;
  });
  size_t seen = 0;
  // At least one pass: on a busy machine the thread may be done before the first.
  do {
    for (const Registration& r : host.registrations()) seen += r.name.empty() ? 0 : 1;
  } while (!done);
  registering.join();
  EXPECT_GT(seen, 0u);
  EXPECT_EQ(host.registrations().size(), 6u + 800u);
}

TEST(Isolation, LateCallsAreReportedAndNeverServedByTheNextHost) {
  const size_t before = late_calls().size();
  {
    Host gone;
    load_ok(gone, kThreaded);
    auto lingering = gone.call_tool("linger", Value::object());
    ASSERT_TRUE(lingering.ok()) << lingering.error();
  }
  Host next;
  load_ok(next, kThreaded);
  // The thread left behind wakes up and uses the table of the host that is gone.
  auto woken = next.run_command("wake", "");
  ASSERT_TRUE(woken.ok()) << woken.error();
  EXPECT_EQ(woken->reply, R"({"kind":"message","text":"1"})");
  EXPECT_EQ(count_actions(next, 1), 0u);
  EXPECT_TRUE(next.breaches().empty());

  const std::vector<std::string> reports = late_calls();
  ASSERT_EQ(reports.size(), before + 3);
  const std::string tail =
      " was called through the table of plug-in " + kThreaded + " after its host was destroyed";
  EXPECT_EQ(reports[before], "runtime_action" + tail);
  EXPECT_EQ(reports[before + 1], "free_buffer" + tail);
  EXPECT_EQ(reports[before + 2], "on_update" + tail);
}

// The host may free what a call's runtimeHandle and update_ctx name once
// its release returned: a call through either afterwards is a breach, and
// the action is refused rather than served.
TEST(Isolation, CallsForAReleasedCallAreBreaches) {
  Host host;
  load_ok(host, kThreaded);
  const auto [token, woken] = linger_then_wake(host, 4242);
  EXPECT_EQ(woken, R"({"kind":"message","text":"1"})");
  EXPECT_EQ(count_actions(host, 1), 0u);
  const std::string call = "call " + std::to_string(token) + " of tool linger";
  EXPECT_EQ(host.breaches(),
            (std::vector<std::string>{"runtime action 1 was called with the runtimeHandle of " +
                                          call + " after its release",
                                      "on_update was called for " + call + " after its release"}));
}

// Another call that still carries the handle keeps it live.
TEST(Isolation, AHandleAnotherLiveCallCarriesIsNoBreach) {
  Host host;
  load_ok(host, kThreaded);
  auto kept = host.start("spin", R"({"threads":1,"actions":1,"__qel":{"runtimeHandle":77}})");
  ASSERT_TRUE(kept.ok());
  const auto [token, woken] = linger_then_wake(host, 77);
  EXPECT_EQ(woken, R"({"kind":"message","text":"0"})");
  ASSERT_TRUE(host.release("spin", *kept).ok());
  EXPECT_EQ(count_actions(host, 1), 2u);  // the spin's own and the linger's
  // Only the linger call's progress came after its release.
  EXPECT_EQ(host.breaches(),
            (std::vector<std::string>{"on_update was called for call " + std::to_string(token) +
                                      " of tool linger after its release"}));
}

// Once a program's run is over, a late call ends it with the code it chose.
TEST(IsolationDeathTest, ALateCallAfterTheRunEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        {
          Host gone;
          load_ok(gone, kThreaded);
          (void)gone.call_tool("linger", Value::object());
        }
        (void)end_process_on_late_call(3);
        Host next;
        load_ok(next, kThreaded);
        (void)next.run_command("wake", "");
        std::exit(0);
      },
      ::testing::ExitedWithCode(3), "late call: runtime_action was called through the table");
}

}  // namespace
}  // namespace qel::harness::testing
