// A provider request through the real entry that the service redirects: the
// conversation and the configured headers stay with the service's origin.
#include <gtest/gtest.h>

#include "provider_fixture.hpp"

namespace qel::providers::testing {
namespace {

using RedirectOriginTest = ProviderTest;

Value redirect_answer(const std::string& location) {
  return {{"status", 307},
          {"headers", Value::array({Value::array({"Location", location})})},
          {"body", "moved"}};
}

std::string origin_header(const Value& recorded, std::string_view name) {
  for (const auto& pair : recorded["headers"]) {
    std::string present = pair[0];
    for (char& c : present) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (present == name) return pair[1];
  }
  return "<absent>";
}

TEST_F(RedirectOriginTest, AnotherOriginGetsNeitherTheConversationNorTheHeaders) {
  auto elsewhere = ScriptedServer::start();
  ASSERT_TRUE(elsewhere);
  elsewhere->script("/v1/chat/completions", Value::array({done_answer({"leaked"})}));
  ASSERT_EQ(load(), 0u);
  const Value options = {{"apiKey", "sk-test"}, {"headers", {{"x-api-key", "secret"}}}};

  script({redirect_answer(elsewhere->url("/v1/chat/completions"))});
  const Value message = final_of(stream("proxy", request("proxy", options, "private words")));
  EXPECT_EQ(message["stopReason"], "error");
  EXPECT_NE(message.value("errorMessage", std::string()).find("307"), std::string::npos)
      << message["errorMessage"];
  EXPECT_EQ(elsewhere->requests(), Value::array());
  const Value first = server_->requests();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(origin_header(first[0], "x-api-key"), "secret");

  // Within the service's origin the request goes on whole.
  server_->reset();
  script({redirect_answer("/v2/chat/completions")});
  server_->script("/v2/chat/completions", Value::array({done_answer({"here"})}));
  const Value answered = final_of(stream("proxy", request("proxy", options, "private words")));
  EXPECT_EQ(answered["stopReason"], "stop");
  const Value seen = server_->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["path"], "/v2/chat/completions");
  EXPECT_EQ(origin_header(seen[1], "x-api-key"), "secret");
  EXPECT_EQ(seen[1]["body"], seen[0]["body"]);
}

}  // namespace
}  // namespace qel::providers::testing
