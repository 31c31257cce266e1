/*
 * Checks that the context under __qel is read key by key, so a missing, ill-typed or unusable
 * value leaves only its own field empty.
 */
#include "qel/sdk/invocation_context.hpp"

#include <gtest/gtest.h>

namespace qel::sdk {
namespace {

TEST(InvocationContext, ReadsOnlyWellTypedKeys) {
  struct Case {
    const char* qel;
    std::optional<std::string> session;
    std::optional<std::string> cwd;
    std::optional<uint64_t> handle;
    std::optional<std::string> key;
  };
  // An empty session id is kept as it is, while an empty cwd, an empty key and handle 0 count as
  // absent. A handle must be a whole number that is not negative: -3 and 1.5 give nothing, and
  // 18446744073709551615 arrives as UINT64_MAX without loss.
  const Case cases[] = {
      {R"({"sessionId":"s","cwd":"/w","runtimeHandle":9,"runtimeKey":"k"})", "s", "/w", 9, "k"},
      {R"({"sessionId":"","cwd":"","runtimeHandle":0,"runtimeKey":""})", "", {}, {}, {}},
      {R"({"sessionId":1,"cwd":["/w"],"runtimeHandle":-3,"runtimeKey":5})", {}, {}, {}, {}},
      {R"({"runtimeHandle":1.5})", {}, {}, {}, {}},
      {R"({"runtimeHandle":18446744073709551615})", {}, {}, UINT64_MAX, {}},
      {R"("not an object")", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    json::Value arguments = json::Value::object();
    arguments["__qel"] = json::Value::parse(c.qel);
    const InvocationContext context = invocation_context(arguments);
    EXPECT_EQ(context.session_id, c.session) << c.qel;
    EXPECT_EQ(context.cwd, c.cwd) << c.qel;
    EXPECT_EQ(context.runtime_handle, c.handle) << c.qel;
    EXPECT_EQ(context.runtime_key, c.key) << c.qel;
  }
  // Null arguments and an object without __qel both give a context with nothing set.
  EXPECT_FALSE(invocation_context(json::Value(nullptr)).cwd);
  EXPECT_FALSE(invocation_context(json::Value::object()).session_id);
}

}  // namespace
}  // namespace qel::sdk
