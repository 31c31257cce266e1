// Each table reaches only its own host and plug-in: several hosts at once,
// several plug-ins in one host, and plug-in threads that outlive their host.
#include <atomic>
#include <thread>

#include "test_support.hpp"

namespace qel::harness::testing {
namespace {

size_t count_actions(const Host& host, uint32_t code) {
  size_t n = 0;
  for (const ActionRecord& a : host.actions()) n += a.action == code ? 1 : 0;
  return n;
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

}  // namespace
}  // namespace qel::harness::testing
