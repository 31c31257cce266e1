/*
 * Runs the command, event and prompt-hook handlers of loaded plug-ins through a host, then
 * compares their answers with the actions the host recorded. The fixture's tests start with one
 * plug-in loaded, and that load already leaves one action at index 0, so what a handler causes is
 * looked up from index 1 on or at the end of the list. An empty breach list shows that the buffers
 * exchanged on the way were handled by the rules. The last test needs a host without a prompt hook
 * and therefore builds its own.
 */
#include "test_support.hpp"

namespace qel::harness::testing {
namespace {

class Handlers : public ::testing::Test {
 protected:
  void SetUp() override { load_ok(host, kWellBehaved); }
  Host host;
};

TEST_F(Handlers, CommandGetsItsArgumentsAndContext) {
  // Only the address matters: finding it again as the action's ctx shows that the context reached
  // the handler and came back unchanged.
  int marker = 0;
  auto outcome = host.run_command("echo", "hello \"you\"", true, &marker);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->result, 0u);
  EXPECT_TRUE(outcome->reply_written);
  EXPECT_EQ(outcome->reply, R"({"kind":"message","text":"hello \"you\""})");
  const auto actions = host.actions();
  EXPECT_EQ(actions.back().request, R"({"text":"hello \"you\""})");
  EXPECT_EQ(actions.back().ctx, &marker);
  EXPECT_TRUE(host.breaches().empty());
}

TEST_F(Handlers, CommandRawInputAndMissingSlot) {
  auto raw = host.run_command_raw("echo", "not json");
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->reply, R"j({"kind":"message","text":"(no arguments)"})j");

  // Without a reply slot the handler answers 1 and nothing is written.
  auto no_slot = host.run_command("echo", "x", false);
  ASSERT_TRUE(no_slot.ok());
  EXPECT_EQ(no_slot->result, 1u);
  EXPECT_FALSE(no_slot->reply_written);
  EXPECT_FALSE(host.run_command("nope", "").ok());
  EXPECT_TRUE(host.breaches().empty());
}

TEST_F(Handlers, EventReachesEverySubscriberOfItsKind) {
  // The result holds one status per subscriber called, so an event kind without subscribers, such
  // as 12 below, gives an empty list.
  EXPECT_EQ(host.send_event(29, "call-1", "bash", R"({"command":"ls"})"), std::vector<uint32_t>{2});
  EXPECT_EQ(host.send_event(29, "call-2", "read"), std::vector<uint32_t>{0});
  EXPECT_EQ(host.send_event(2), std::vector<uint32_t>{0});
  EXPECT_TRUE(host.send_event(12, "{}").empty());
  const auto actions = host.actions();
  // One action from the load plus one for each of the three delivered events.
  ASSERT_EQ(actions.size(), 4u);
  EXPECT_EQ(actions[1].request, R"({"text":"event 29: call-1|bash|{\"command\":\"ls\"}"})");
  EXPECT_EQ(actions[2].request, R"({"text":"event 29: call-2|read|"})");
  EXPECT_EQ(actions[1].ctx, host.runtime_ctx());  // the subscription's user value
  EXPECT_TRUE(host.breaches().empty());
}

TEST_F(Handlers, SeveralPluginsSubscribedToOneKindAreCalledInOrder) {
  load_ok(host, kMisbehaving);
  // The fixture's plug-in was loaded first, so its 2 comes before the 0 of the one loaded here.
  EXPECT_EQ(host.send_event(29, "call-1", "bash"), (std::vector<uint32_t>{2, 0}));
}

TEST_F(Handlers, PromptHookRepliesThroughItsFreeResult) {
  auto reply = host.prompt_hook(R"({"systemPrompt":"base"})");
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(*reply, "{\"systemPrompt\":\"base\\nfixture guide\"}");
  EXPECT_EQ(*host.prompt_hook("not json"), "{}");
  EXPECT_TRUE(host.breaches().empty());
}

TEST(HandlersWithoutHook, PromptHookMissingIsAnError) {
  Host host;
  load_ok(host, kMisbehaving);
  EXPECT_FALSE(host.prompt_hook("{}").ok());
}

}  // namespace
}  // namespace qel::harness::testing
