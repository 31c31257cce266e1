/*
 * Drives a misbehaving plug-in through the host and checks that each broken ownership or protocol
 * rule appears in host.breaches() with the expected wording. The two parameterised suites trigger
 * one fault by tool argument or by command and demand exactly one breach, while the single tests
 * also look at what the caller gets back. Each test that loads the plug-in makes its own Host, so
 * that breaches of one fault do not upset the count of another. One test needs no plug-in and
 * looks at the process's free() instead.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <climits>

#include "test_support.hpp"

namespace qel::harness::testing {
namespace {

// Matches a part of any breach, for tests that care that a fault is reported but not how many
// others are.
bool mentions(const std::vector<std::string>& breaches, const std::string& text) {
  for (const std::string& breach : breaches)
    if (breach.find(text) != std::string::npos) return true;
  return false;
}

std::string joined(const std::vector<std::string>& breaches) {
  std::string out;
  for (const std::string& breach : breaches) out += breach + "\n";
  return out;
}

// The fault is the name sent to the plug-in and also the test's name suffix, so it must be unique
// and hold only letters, digits and underscores. The breach is a part of the expected message.
struct FaultCase {
  const char* fault;
  const char* breach;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter; without it
// a failure would print raw bytes.
void PrintTo(const FaultCase& c, std::ostream* out) {
  *out << c.fault;
}

class ToolFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ToolFaults, EachFaultIsReportedOnce) {
  const FaultCase& c = GetParam();
  Host host;
  load_ok(host, kMisbehaving);
  CallContext context;
  // The fixed id lets the expected texts contain "(call call-1)". The result of the call is
  // dropped because some faults, such as status_7, make the call itself fail.
  context.call_id = "call-1";
  (void)host.call_tool("misbehave", Value{{"fault", c.fault}}, context);
  const auto breaches = host.breaches();
  // Has to be an ASSERT, since the lines below index the first breach. Two entries for one fault
  // fail just as none does.
  ASSERT_EQ(breaches.size(), 1u) << joined(breaches);
  EXPECT_NE(breaches[0].find(c.breach), std::string::npos) << breaches[0];
  EXPECT_EQ(breaches[0].find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Harness, ToolFaults,
    ::testing::Values(
        FaultCase{"double_release",
                  "double release of reply to runtime action 1 through free_buffer"},
        FaultCase{"wrong_length",
                  "reply to runtime action 1 was released with length 1 but handed out with 2"},
        FaultCase{"unknown_pointer", "release of unknown pointer"},
        FaultCase{"keep_reply", "reply to runtime action 1 (2 bytes) was never released"},
        FaultCase{"keep_arguments", "arguments of tool misbehave (call call-1)"},
        FaultCase{"arguments_through_free_buffer",
                  "arguments of tool misbehave (call call-1) was released through free_buffer "
                  "instead of the argument free function"},
        FaultCase{"status_7", "poll of tool misbehave answered status 7"},
        FaultCase{"null_text", "poll text of tool misbehave (status 1) is {null, 5}"}),
    [](const auto& info) { return std::string(info.param.fault); });

TEST(Breaches, UnreleasedArgumentsAreNamed) {
  Host host;
  load_ok(host, kMisbehaving);
  (void)host.call_tool("misbehave", Value{{"fault", "keep_arguments"}});
  // Asked while the host is still alive: a buffer not given back by the end of the call is already
  // listed.
  EXPECT_TRUE(mentions(host.breaches(), "was never released"));
}

TEST(Breaches, OddPollStatusEndsTheCall) {
  Host host;
  load_ok(host, kMisbehaving);
  auto outcome = host.call_tool("misbehave", Value{{"fault", "status_7"}});
  // The odd status has two effects: the breach checked in ToolFaults and this failed outcome,
  // whose error may be read only once failure is certain.
  ASSERT_FALSE(outcome.ok());
  EXPECT_NE(outcome.error().find("answered poll status 7"), std::string::npos);
}

TEST(Breaches, TokenZeroFromStart) {
  Host host;
  load_ok(host, kMisbehaving);
  // Token 0 from start fails the call as well as being recorded as a breach.
  EXPECT_FALSE(host.call_tool("zero_token", Value::object()).ok());
  EXPECT_TRUE(mentions(host.breaches(), "start of tool zero_token returned token 0"));
}

TEST(Breaches, BorrowedEventTextReleased) {
  Host host;
  load_ok(host, kMisbehaving);
  // Event texts are only lent to the plug-in, so giving one back is a breach even through the
  // function that is right for replies.
  host.send_event(29, "call-1", "bash", "{}");
  const auto breaches = host.breaches();
  ASSERT_EQ(breaches.size(), 1u) << joined(breaches);
  EXPECT_EQ(breaches[0],
            "text a of event 29 is borrowed for the call but was released through free_buffer");
}

// The reply slot is checked without replacing free(): whatever free() the
// process resolves (the C library's or a sanitizer runtime's) is not the
// test program's own.
TEST(Breaches, TheAllocatorIsLeftAlone) {
  // RTLD_DEFAULT searches in the process's normal lookup order, so this is the free() that
  // ordinary calls reach.
  void* resolved = dlsym(RTLD_DEFAULT, "free");
  ASSERT_NE(resolved, nullptr);
  // Clang links a sanitizer's runtime into the program itself, so its free()
  // lives in the program: the runtime's own name for it tells them apart.
  if (void* intercepted = dlsym(RTLD_DEFAULT, "__interceptor_free")) {
    // Equal addresses show that the sanitizer's function is in use. The test ends here because the
    // check by file below would wrongly point to the test program.
    EXPECT_EQ(resolved, intercepted);
    return;
  }
  Dl_info info{};
  ASSERT_NE(dladdr(resolved, &info), 0);
  char self[PATH_MAX] = {};
  // readlink adds no terminator, which is why the string below is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  // dladdr names the file that holds free(); it must not be this executable, as it would be if the
  // harness had defined its own.
  EXPECT_NE(std::string(info.dli_fname), std::string(self, static_cast<size_t>(n)));
}

struct SlotCase {
  const char* command;
  const char* breach;
};

void PrintTo(const SlotCase& c, std::ostream* out) {
  *out << c.command;
}

class ReplySlotFaults : public ::testing::TestWithParam<SlotCase> {};

TEST_P(ReplySlotFaults, AreReportedOnce) {
  const SlotCase& c = GetParam();
  Host host;
  load_ok(host, kMisbehaving);
  auto outcome = host.run_command(c.command, "");
  // The command itself succeeds despite the fault, so the breach list is the only place where it
  // shows.
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  const auto breaches = host.breaches();
  ASSERT_EQ(breaches.size(), 1u) << joined(breaches);
  EXPECT_NE(breaches[0].find(c.breach), std::string::npos) << breaches[0];
  // The same message must also say whose slot was touched, not only what was done to it.
  EXPECT_NE(breaches[0].find("pre-filled reply slot of command " + std::string(c.command)),
            std::string::npos)
      << breaches[0];
}

// Two faults share one wording, because the message does not tell a release from an overwrite. The
// trailing space after grabby_reply keeps a longer command name from matching.
INSTANTIATE_TEST_SUITE_P(Harness, ReplySlotFaults,
                         ::testing::Values(SlotCase{"grabby", "released or overwrote"},
                                           SlotCase{"scribble", "released or overwrote"},
                                           SlotCase{"grabby_reply", "command grabby_reply "},
                                           SlotCase{"slot_to_free_buffer",
                                                    "released the pre-filled reply slot"}),
                         [](const auto& info) { return std::string(info.param.command); });

TEST(Breaches, GarbageReplySlotReleased) {
  Host host;
  load_ok(host, kMisbehaving);
  auto outcome = host.run_command("grabby", "");
  ASSERT_TRUE(outcome.ok());
  // A slot that was released or overwritten this way does not count as a written reply, though the
  // outcome is still a success.
  EXPECT_FALSE(outcome->reply_written);
  EXPECT_EQ(
      host.breaches(),
      std::vector<std::string>{
          "command grabby released or overwrote the pre-filled reply slot of command grabby"});
}

}  // namespace
}  // namespace qel::harness::testing
