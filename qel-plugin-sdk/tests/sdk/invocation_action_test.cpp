/*
 * Checks how a call's handle and key turn the kept link into a runtime for that call, and how
 * actions travel over it. The handle becomes the context pointer, the key is added to the request
 * for two of the three actions tried, and the fake host records what arrives. Without a kept link
 * both ways of sending fail with the caller's text before the host is reached.
 */
#include "qel/sdk/invocation_action.hpp"

#include <gtest/gtest.h>

#include "fake_host.hpp"

namespace qel::sdk {
namespace {

using testing::fake_link;
using testing::fake_runtime;
using testing::FakeRuntime;

TEST(InvocationRuntime, NeedsTheCallsHandleAndUsesItAsContext) {
  // Handle 0 counts as no handle, so there is no runtime even though a link is given.
  EXPECT_EQ(invocation_runtime(fake_link(), 0, "k"), std::nullopt);
  // 0x51 is the link's own context; the call's handle 9 must replace it.
  const auto runtime = invocation_runtime(fake_link(reinterpret_cast<void*>(0x51)), 9, "k");
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->link.runtime_ctx, reinterpret_cast<void*>(9));
  EXPECT_EQ(runtime->runtime_key, "k");
}

TEST(PutRuntimeKey, IsTheLastKeyAndReplacesOneAlreadyThere) {
  // The old key stands first, so the expected text shows that replacing moves it to the end
  // instead of overwriting it in place.
  json::Value request = json::parse(R"({"__qelRuntimeKey":"old","op":"start"})").value();
  put_runtime_key(request, "new");
  EXPECT_EQ(json::write(request), R"({"op":"start","__qelRuntimeKey":"new"})");
  // A default-made value becomes an object and an empty key is still written, while the array
  // below is refused with an exception.
  json::Value empty;
  put_runtime_key(empty, "");
  EXPECT_EQ(json::write(empty), R"({"__qelRuntimeKey":""})");
  json::Value array = json::Value::array();
  EXPECT_THROW(put_runtime_key(array, "k"), std::invalid_argument);
}

TEST(InvocationAction, OnlyChildAgentAndToolProgramCarryTheKey) {
  struct Case {
    abi::RuntimeAction action;
    std::string request;
  };
  const Case cases[] = {
      {abi::RuntimeAction::GetExecutionContext, R"({})"},
      {abi::RuntimeAction::ChildAgent, R"({"op":"poll","__qelRuntimeKey":"k"})"},
      {abi::RuntimeAction::ToolProgram, R"({"op":"poll","__qelRuntimeKey":"k"})"},
  };
  for (const auto& c : cases) {
    FakeRuntime& fake = fake_runtime();
    fake.reply = "{}";
    const auto runtime = invocation_runtime(fake_link(), 12, "k");
    // No key of any kind is in this request, so a runtime key added by mistake would show as a
    // difference from {}.
    const json::Value request = c.action == abi::RuntimeAction::GetExecutionContext
                                    ? json::Value::object()
                                    : json::Value::object({{"op", "poll"}});
    auto raw = exchange_invocation_action(*runtime, c.action, request, "n/a");
    ASSERT_TRUE(raw.ok()) << raw.error();
    EXPECT_EQ(fake.last_request, c.request);
    EXPECT_EQ(fake.last_code, static_cast<uint32_t>(c.action));
    EXPECT_EQ(fake.last_ctx, reinterpret_cast<void*>(12));
    EXPECT_EQ(fake.released.size(), 1u);
  }
}

TEST(InvocationAction, NothingKeptIsUnavailableAndSendsNothing) {
  FakeRuntime& fake = fake_runtime();
  // A missing link does not stop the runtime from being built, as handle 3 is enough; the lack
  // shows only once an action is sent.
  const auto runtime = invocation_runtime(std::nullopt, 3, "k");
  ASSERT_TRUE(runtime);
  EXPECT_EQ(
      exchange_invocation_action(*runtime, abi::RuntimeAction::ToolProgram, {}, "gone").error(),
      "gone");
  JsonReplyTexts texts;
  texts.unavailable = "gone too";
  EXPECT_EQ(call_invocation_action(*runtime, abi::RuntimeAction::ChildAgent, {}, texts).error(),
            "gone too");
  EXPECT_EQ(fake.action_calls, 0);
}

}  // namespace
}  // namespace qel::sdk
