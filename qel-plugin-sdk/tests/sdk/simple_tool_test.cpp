/*
 * Follows one tool call through start, poll, cancel and release, with the test playing the host.
 * Start parses the arguments and stores a record under a token, the first poll of a live call runs
 * the tool function, and later polls answer from the state kept in that record. The host's free
 * and register functions write what they saw into globals, so a test that reads those must reset
 * them first, which the fixture does for the releases.
 */
#include "qel/sdk/simple_tool.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qel/sdk/boundary.hpp"
#include "qel/sdk/invocation_context.hpp"
#include "qel/sdk/tool_def.hpp"
#include "qel/sdk/tool_result.hpp"

namespace qel::sdk {
namespace {

// The text is copied before free_result gets the buffer back, so call this once per result and
// don't read result.text afterwards.
std::string take_text(abi::PollResult result) {
  std::string text(result.text.ptr, result.text.len);
  free_result(&result.text);
  return text;
}

struct Answer {
  uint32_t status;
  std::string text;
};

Answer answer_of(abi::PollResult result) {
  const uint32_t status = result.status;
  return {status, take_text(result)};
}

bool operator==(const Answer& a, const Answer& b) {
  return a.status == b.status && a.text == b.text;
}
// Lets gtest print both sides of a failed comparison as status and text instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Answer& a) {
  return out << a.status << " " << a.text;
}

// What the host's free function saw, and whether the call was already in
// the registry when its buffer came back.
struct ReleaseSeen {
  abi::HostStr buffer;
  bool registered_already;
};
std::vector<ReleaseSeen> g_releases;
// Token the next start should hand out, set by SetUp. It holds only for the first call a test
// starts.
uint64_t g_expected_token = 0;

extern "C" void host_free(const abi::HostStr* buffer) noexcept {
  // The lookup has to happen inside the callback, because only here can it show whether the record
  // was stored before or after the release.
  g_releases.push_back({*buffer, HandleRegistry::instance().get(g_expected_token) != nullptr});
  // Poison the buffer: the plug-in must have copied it already.
  std::memset(const_cast<char*>(buffer->ptr), 'x', buffer->len);
}

// Taking the string by value gives host_free a private buffer to overwrite, and it stays alive
// until start_tool_call has returned.
uint64_t start_with(std::string arguments, abi::QelFreeFn free_fn = host_free) {
  const abi::HostStr args{arguments.data(), arguments.size()};
  return start_tool_call(nullptr, &args, free_fn);
}

// The record is dereferenced unchecked, so the token must belong to a stored, unreleased call.
json::Value stored_arguments(uint64_t token) {
  return HandleRegistry::instance().get_as<ToolCallRecord>(token)->arguments;
}

class SimpleToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_releases.clear();
    // Learn the next token so the free function can look for it.
    g_expected_token = start_with("null", nullptr) + 1;
  }
};

TEST_F(SimpleToolTest, StartReleasesTheArgumentsOnceBeforeTheCallIsStored) {
  std::string arguments = R"({"path":"a.txt"})";
  const abi::HostStr args{arguments.data(), arguments.size()};
  const uint64_t token = start_tool_call(nullptr, &args, host_free);
  EXPECT_EQ(token, g_expected_token);
  ASSERT_EQ(g_releases.size(), 1u);
  EXPECT_EQ(g_releases[0].buffer.ptr, arguments.data());
  EXPECT_EQ(g_releases[0].buffer.len, arguments.size());
  EXPECT_FALSE(g_releases[0].registered_already);
  // host_free has already filled the 16 bytes with 'x', so equal arguments here prove that the
  // parser did not depend on the host's buffer.
  EXPECT_EQ(stored_arguments(token), json::Value::object({{"path", "a.txt"}}));
}

TEST_F(SimpleToolTest, ArgumentsThatAreNotJsonBecomeNull) {
  // "[1] trailing" begins with a valid array, yet the leftover text makes the whole input null
  // rather than [1].
  for (const std::string text : {"", "not json", "{\"a\":", "[1] trailing"}) {
    EXPECT_TRUE(stored_arguments(start_with(text)).is_null()) << text;
  }
}

TEST_F(SimpleToolTest, NoReleaseForAnEmptyBufferOrWithoutAFunction) {
  const abi::HostStr empty{nullptr, 0};
  EXPECT_TRUE(stored_arguments(start_tool_call(nullptr, &empty, host_free)).is_null());
  EXPECT_EQ(stored_arguments(start_with("{}", nullptr)), json::Value::object());
  EXPECT_TRUE(g_releases.empty());
}

TEST_F(SimpleToolTest, IllFormedArgumentsAreRepairedBeforeParsing) {
  // The literal is split because a hex escape takes every hex digit after it, so "\xFFb" would be
  // read as one escape. The byte FF is never valid UTF-8 and becomes U+FFFD, the three bytes EF BF
  // BD.
  EXPECT_EQ(stored_arguments(start_with("\"a\xFF"
                                        "b\"")),
            json::Value("a\xEF\xBF\xBD"
                        "b"));
}

const PollTexts kTexts = PollTexts::for_subject("plan");
int g_runs = 0;

// Only the presence of the "fail" key picks the failure; its value is ignored. g_runs tells a real
// run from an answer given without one.
ToolOutcome count_run(const json::Value& arguments) {
  ++g_runs;
  if (arguments.is_object() && arguments.contains("fail")) return ToolOutcome::failure("boom");
  return ToolOutcome::success("{\"ran\":true}");
}

Answer poll(uint64_t token, CancelMarks marks = CancelMarks::Completed) {
  return answer_of(simple_poll(token, kTexts, marks, count_run));
}

TEST_F(SimpleToolTest, PollTextsCarryTheSubjectWord) {
  EXPECT_EQ(kTexts.null_handle, "null plan handle");
  EXPECT_EQ(kTexts.invalid_handle, "invalid or destroyed tool handle");
  EXPECT_EQ(kTexts.cancelled, "plan cancelled");
  EXPECT_EQ(kTexts.after_completion, "plan polled after completion");
}

TEST_F(SimpleToolTest, PollFollowsTheCallThroughItsLife) {
  g_runs = 0;
  // Zero has a text of its own, while an unregistered token such as 987654 gets the same answer as
  // a released one.
  EXPECT_EQ(poll(0), (Answer{2, "null plan handle"}));
  EXPECT_EQ(poll(987654), (Answer{2, "invalid or destroyed tool handle"}));

  const uint64_t done = start_with("{}");
  EXPECT_EQ(poll(done), (Answer{1, "{\"ran\":true}"}));
  EXPECT_EQ(poll(done), (Answer{2, "plan polled after completion"}));
  // Cancellation outranks completion: the next poll says "plan cancelled" even though the tool ran
  // and its outcome was handed out.
  cancel_tool_call(done);  // after completion
  EXPECT_EQ(poll(done), (Answer{2, "plan cancelled"}));
  release_tool_call(done);
  EXPECT_EQ(poll(done), (Answer{2, "invalid or destroyed tool handle"}));
  EXPECT_EQ(g_runs, 1);

  const uint64_t failing = start_with(R"({"fail":1})");
  EXPECT_EQ(poll(failing), (Answer{2, "boom"}));
  EXPECT_EQ(g_runs, 2);
}

TEST_F(SimpleToolTest, CancelBeforeThePollNeverRunsTheTool) {
  g_runs = 0;
  const uint64_t marked = start_with("{}");
  cancel_tool_call(marked);
  EXPECT_EQ(poll(marked), (Answer{2, "plan cancelled"}));
  // With CancelMarks::Completed the poll that reports the cancellation also completes the record;
  // CancelMarks::Nothing below leaves it open. The host sees the same answer either way.
  EXPECT_TRUE(HandleRegistry::instance().get_as<ToolCallRecord>(marked)->completed);

  const uint64_t unmarked = start_with("{}");
  cancel_tool_call(unmarked);
  EXPECT_EQ(poll(unmarked, CancelMarks::Nothing), (Answer{2, "plan cancelled"}));
  EXPECT_FALSE(HandleRegistry::instance().get_as<ToolCallRecord>(unmarked)->completed);
  EXPECT_EQ(g_runs, 0);
}

// There is nothing to assert: the test passes when all four calls return normally.
TEST_F(SimpleToolTest, UnknownTokensAreIgnoredByCancelAndRelease) {
  cancel_tool_call(424242);
  release_tool_call(424242);
  cancel_tool_call(0);
  release_tool_call(0);
}

TEST(PollAnswer, EmptyTextIsStillAPluginBuffer) {
  const abi::PollResult result = poll_answer(abi::kPollRunning, "");
  EXPECT_EQ(result.status, abi::kPollRunning);
  // A length of zero must not be taken for a missing buffer, as the pointer is set even for empty
  // text.
  EXPECT_NE(result.text.ptr, nullptr);
  EXPECT_EQ(result.text.len, 0u);
}

// A host register_tool that reads the definition and keeps its pointers.
abi::ToolDef g_seen_def{};
void* g_seen_free = nullptr;
uint32_t g_register_status = 0;

extern "C" uint32_t host_register_tool(abi::ToolDef* definition, abi::QelToolStartFn,
                                       abi::QelToolPollFn, abi::QelToolCancelFn,
                                       abi::QelToolReleaseFn, abi::QelFreeFn free_fn) noexcept {
  // This copies the pointers and not the characters, so reading them after registration checks how
  // long the plug-in keeps its texts.
  g_seen_def = *definition;
  g_seen_free = reinterpret_cast<void*>(free_fn);
  return g_register_status;
}

extern "C" abi::PollResult unused_poll(uint64_t, abi::QelUpdateFn, void*) noexcept {
  return {};
}

TEST(RegisterTool, TextsOutliveTheCallAndTheHostStatusComesBack) {
  abi::ToolHostTable table{};
  table.register_tool = host_register_tool;
  g_register_status = 6;
  std::string name = "plan_mode_start";
  EXPECT_EQ(register_tool(&table, name, "Starts plan mode", "{}", start_tool_call, unused_poll,
                          cancel_tool_call, release_tool_call),
            6u);
  // Overwrites the caller's name in place at the same length. A definition pointing into this
  // string would now read as 15 question marks.
  name.assign(name.size(), '?');
  EXPECT_EQ(std::string(g_seen_def.name.ptr, g_seen_def.name.len), "plan_mode_start");
  EXPECT_EQ(std::string(g_seen_def.description.ptr, g_seen_def.description.len),
            "Starts plan mode");
  EXPECT_EQ(std::string(g_seen_def.parameters.ptr, g_seen_def.parameters.len), "{}");
  EXPECT_EQ(g_seen_free, reinterpret_cast<void*>(&free_result));
}

TEST(RegisterTool, NullSlotIsRefused) {
  // Value initialization leaves the register_tool slot null, and the answer is status 1 without a
  // call to the host.
  abi::ToolHostTable table{};
  EXPECT_EQ(register_tool(&table, "t", "d", "{}", start_tool_call, unused_poll, cancel_tool_call,
                          release_tool_call),
            1u);
}

}  // namespace
}  // namespace qel::sdk
