// The run-statistics plug-in through its real entry: registration, events,
// the F8 key, the monitor thread and the footer requests they cause.
#include <chrono>
#include <thread>

#include "stats_fixture.hpp"

namespace qel::stats::testing {
namespace {

TEST_F(StatsTest, RegistrationChecksTheTable) {
  struct Case {
    const char* name;
    harness::TableOptions table;
    uint32_t expected;
  };
  // Each case spoils one property of an otherwise default table, and the number is the code
  // registration must return. The host and the library copy are made by the first load and reused
  // by the rest, so the two checks after the loop cover all four attempts together.
  std::vector<Case> cases(4);
  cases[0] = {"null table", {}, 2};
  cases[0].table.null_table = true;
  cases[1] = {"version 5", {}, 1};
  cases[1].table.abi_version = 5;
  cases[2] = {"143 bytes", {}, 3};
  cases[2].table.table_size = 143;
  cases[3] = {"no subscribe", {}, 1};
  cases[3].table.null_slots = std::set<std::string>{"subscribe"};
  for (const auto& c : cases) {
    EXPECT_EQ(load({}, c.table), c.expected) << c.name;
  }
  EXPECT_TRUE(host_->registrations().empty());
  EXPECT_TRUE(requests().empty());
}

TEST_F(StatsTest, ARefusalAtEachPositionStopsThere) {
  // This is the order in which the plug-in subscribes. The test compares prefixes of it, so a
  // reordered subscription fails here too.
  const std::vector<uint32_t> kinds = {2, 8, 16, 17, 12, 24, 22, 23, 32};
  const int threads_before = thread_count();
  // Positions 1 to 9 refuse the subscription with that number, 10 refuses the shortcut and 11 the
  // command.
  for (size_t refused = 1; refused <= 11; ++refused) {
    SCOPED_TRACE(refused);
    // load() keeps an existing host and ignores new options, so the host has to go first. Clearing
    // the path as well makes load() copy the library afresh, with no state from the previous
    // round.
    host_.reset();
    if (!path_.empty()) fs::remove(path_);
    path_.clear();
    harness::HostOptions options;
    if (refused <= 9) {
      options.registration_status["subscribe#" + std::to_string(refused)] = 4;
    } else {
      options.registration_status[refused == 10 ? "register_shortcut" : "register_command"] = 4;
    }
    EXPECT_EQ(load(std::move(options)), 1u);
    std::vector<uint32_t> subscribed;
    std::vector<std::string> others;
    for (const auto& r : host_->registrations()) {
      if (r.kind == "subscribe") {
        subscribed.push_back(r.event_kind);
      } else {
        others.push_back(r.kind + ":" + r.name);
      }
    }
    // The host records the refused attempt too. With refused = 3 the list is 2, 8, 16; with
    // refused = 10 it holds all nine kinds, and the shortcut stands in the other list.
    const size_t tried = std::min<size_t>(refused, 9);
    EXPECT_EQ(subscribed, std::vector<uint32_t>(kinds.begin(), kinds.begin() + tried));
    std::vector<std::string> expected_others;
    if (refused >= 10) expected_others.push_back("shortcut:f8");
    if (refused == 11) expected_others.push_back("command:stats");
    EXPECT_EQ(others, expected_others);
    EXPECT_TRUE(requests().empty());  // no first render
  }
  // A registration that fails part way must not leave a monitor thread behind.
  EXPECT_EQ(thread_count(), threads_before);

  for (const char* missing : {"register_shortcut", "register_command"}) {
    host_.reset();
    fs::remove(path_);
    path_.clear();
    harness::TableOptions table;
    table.null_slots = std::set<std::string>{missing};
    EXPECT_EQ(load({}, table), 1u) << missing;
  }
}

TEST_F(StatsTest, RegistersTheShortcutAndCommandThenDrawsOnce) {
  const int threads_before = thread_count();
  ASSERT_EQ(load(), 0u);
  auto regs = host_->registrations();
  // Nine subscriptions fill indexes 0 to 8, so the shortcut is at 9 and the command at 10.
  ASSERT_EQ(regs.size(), 11u);
  EXPECT_EQ(regs[9].kind, "shortcut");
  EXPECT_EQ(regs[9].name, "f8");
  EXPECT_EQ(regs[10].name, "stats");
  // The texts themselves are pinned by tests/golden/list.txt.
  EXPECT_FALSE(regs[9].description.empty());
  EXPECT_FALSE(regs[10].description.empty());
  EXPECT_EQ(requests(), (std::vector<std::string>{kRegister, update_of(kEmptyLine)}));
  EXPECT_EQ(thread_count(), threads_before + 1);

  // A second registration starts no second thread and draws nothing new.
  ASSERT_EQ(load(), 0u);
  EXPECT_EQ(thread_count(), threads_before + 1);
  EXPECT_EQ(request_count(), 2u);

  // Kind 8 joins the thread; a second kind 8 only switches off and redraws.
  EXPECT_EQ(host_->send_event(8), (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(thread_count(), threads_before);
  // Two results come back because both successful loads so far subscribed to kind 8.
  EXPECT_EQ(host_->send_event(8), (std::vector<uint32_t>{0, 0}));
  // After kind 8 a registration starts a new thread.
  ASSERT_EQ(load(), 0u);
  EXPECT_EQ(thread_count(), threads_before + 1);
  host_->send_event(8);
  EXPECT_EQ(thread_count(), threads_before);
}

TEST_F(StatsTest, EventsRedrawExceptStreamedDeltas) {
  start_quiet();
  EXPECT_TRUE(sent_by([&] { host_->send_event(17); }).empty());  // nothing changed
  auto round = sent_by([&] { host_->send_event(16); });
  ASSERT_EQ(round.size(), 1u);
  // The space after the digit keeps a count such as 10 from matching.
  EXPECT_NE(round[0].find("\xE2\x86\xBB 1 "), std::string::npos);
  // A payload that is not JSON still counts as a step and still returns 0.
  auto step =
      sent_by([&] { EXPECT_EQ(host_->send_event(12, "not json"), std::vector<uint32_t>{0}); });
  ASSERT_EQ(step.size(), 1u);
  EXPECT_NE(step[0].find("\xE2\x97\x87 1 "), std::string::npos);
  // A delta is accepted with result 0 but causes no request of its own.
  EXPECT_TRUE(sent_by([&] {
                EXPECT_EQ(host_->send_event(22, R"({"type":"text_delta","delta":"hi"})"),
                          std::vector<uint32_t>{0});
              }).empty());
  auto tool = sent_by([&] { host_->send_event(24, "call", "bash", "{}"); });
  ASSERT_EQ(tool.size(), 1u);
  EXPECT_NE(tool[0].find("\xE2\x8C\x98 1 "), std::string::npos);
  auto end = sent_by([&] {
    host_->send_event(23,
                      R"({"role":"assistant","stopReason":"error","usage":{"totalTokens":1500}})");
  });
  ASSERT_EQ(end.size(), 1u);
  // The 1500 tokens of this message appear as "1.5k" at the end of the line, and the error count
  // stands directly after the tool count. The highlight names the text it colours, so it has to
  // match the "! 1" in the line.
  const Value update = *json::parse(end[0]);
  const std::string line = update["text"].get<std::string>();
  EXPECT_NE(line.find("\xE2\x8C\x98 1 ! 1 \xE2\x94\x82"), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(" 1.5k/m")) << line;
  EXPECT_EQ(update["highlights"][0], Value({{"text", "! 1"}, {"color", "error"}}));
  // Kind 2 forgets the component: register again, then the empty line.
  EXPECT_EQ(sent_by([&] { host_->send_event(2); }),
            (std::vector<std::string>{kRegister, update_of(kEmptyLine)}));
}

TEST_F(StatsTest, TheF8Key) {
  start_quiet();
  // The extra fields are spliced in before the closing brace, so they must begin with a comma.
  auto key = [](const char* extra) {
    return std::string(R"({"type":"key","key":"f8")") + extra + "}";
  };
  std::vector<uint32_t> results;
  auto press = sent_by([&] { results = host_->send_event(32, key(R"(,"kind":"press")")); });
  // Result 3 marks the key as matched. A release gets it as well but does not switch the monitor,
  // while a press with ctrl is not matched and returns 0.
  EXPECT_EQ(results, std::vector<uint32_t>{3});
  EXPECT_EQ(press, std::vector<std::string>{kShow});
  EXPECT_TRUE(
      sent_by([&] { results = host_->send_event(32, key(R"(,"kind":"release")")); }).empty());
  EXPECT_EQ(results, std::vector<uint32_t>{3});
  EXPECT_TRUE(sent_by([&] {
                results = host_->send_event(32, key(R"(,"kind":"press","ctrl":true)"));
              }).empty());
  EXPECT_EQ(results, std::vector<uint32_t>{0});
  // This press hides the monitor, which shows that neither the release nor the ctrl press switched
  // it in between.
  EXPECT_EQ(sent_by([&] { host_->send_event(32, key(R"(,"kind":"press")")); }),
            std::vector<std::string>{kHide});
  EXPECT_EQ(host_->send_event(32, "f8\xFF"), std::vector<uint32_t>{0});
  // Kind 2 with the monitor on: register, show, then the update.
  host_->send_event(32, key(R"(,"kind":"press")"));
  EXPECT_EQ(sent_by([&] { host_->send_event(2); }),
            (std::vector<std::string>{kRegister, kShow, update_of(kEmptyLine)}));
  // Kind 8 switches the monitor off.
  EXPECT_EQ(sent_by([&] { host_->send_event(8); }), std::vector<std::string>{kHide});
}

TEST_F(StatsTest, RefusedHighlightsAreDroppedUntilTheNextSession) {
  refusals_->ops = {"update+h"};
  ASSERT_EQ(load(), 0u);
  host_->send_event(8);
  const std::string bare = R"({"op":"update","id":"qel.run-stats","text":")" + kEmptyLine + "\"}";
  // The refused update is followed at once by the same text without highlights. That one is
  // accepted, so the kind 8 event finds nothing new to send.
  EXPECT_EQ(requests(), (std::vector<std::string>{kRegister, update_of(kEmptyLine), bare}));
  // One request is expected, not two: after the refusal the form with highlights is not tried
  // again until kind 2 resets it.
  auto round = sent_by([&] { host_->send_event(16); });
  ASSERT_EQ(round.size(), 1u);
  EXPECT_EQ(round[0].find("highlights"), std::string::npos);
  auto session = sent_by([&] { host_->send_event(2); });
  EXPECT_EQ(session, (std::vector<std::string>{kRegister, update_of(kEmptyLine), bare}));
}

TEST_F(StatsTest, RefusedUpdatesAreSentAgainAndTheThreadRedrawsEverySecond) {
  refusals_->ops = {"update+h", "update"};
  ASSERT_EQ(load(), 0u);
  const std::string bare = R"({"op":"update","id":"qel.run-stats","text":")" + kEmptyLine + "\"}";
  // With nothing accepted, a render starts over from the registration, so each one sends this
  // whole group of three.
  const std::vector<std::string> each = {kRegister, update_of(kEmptyLine), bare};
  EXPECT_EQ(requests(), each);
  // The monitor thread renders about once a second, the monitor off as well.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Six requests are two full renders, the one from load() and one from the thread. The deadline
  // turns a thread that never renders into a failure instead of a hang.
  while (request_count() < 6 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Stopping the thread first keeps the list from growing while it is compared. Kind 8 redraws as
  // well, so there may be more than six requests.
  host_->send_event(8);
  const auto all = requests();
  ASSERT_GE(all.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(all.begin() + 3, all.begin() + 6), each);
}

TEST_F(StatsTest, TableWithoutRuntimeSlotsDrawsNothing) {
  harness::TableOptions table;
  // Without this slot registration still succeeds and events are still taken; only the drawing is
  // left out.
  table.null_slots = std::set<std::string>{"free_buffer"};
  ASSERT_EQ(load({}, table), 0u);
  host_->send_event(16);
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace qel::stats::testing

namespace qel::stats::testing {
namespace {

TEST_F(StatsTest, TheProcessMayExitWhileTheMonitorThreadRuns) {
  // The "threadsafe" style runs the test program again for the child instead of continuing in a
  // plain fork, which matters once threads are involved.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // std::exit does not unwind the test, so TearDown never sends kind 8 and the thread is still
  // running while static objects are destroyed. A joinable std::thread destroyed there would call
  // std::terminate, and the exit code would not be 0. A failed load leaves through _Exit(3) to
  // stay distinct from success.
  EXPECT_EXIT(
      {
        if (load() != 0) std::_Exit(3);
        host_->send_event(16);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qel::stats::testing
