// Many streams at once through one provider context: every stream hears
// its own events, each once and in order, and ends with its own answer.
#include <gtest/gtest.h>

#include <thread>

#include "provider_fixture.hpp"

namespace qel::providers::testing {
namespace {

using ReliabilityTest = ProviderTest;

constexpr int kStreams = 200;

std::string word(int stream, int piece) {
  return "s" + std::to_string(stream) + "p" + std::to_string(piece) + " ";
}

TEST_F(ReliabilityTest, TwoHundredConcurrentStreamsThroughOneContext) {
  ASSERT_EQ(load(), 0u);
  constexpr int kPieces = 6;
  std::vector<Value> bodies;
  std::vector<std::string> expected(kStreams);
  for (int s = 0; s < kStreams; ++s) {
    std::vector<std::string> texts;
    for (int p = 0; p < kPieces; ++p) {
      texts.push_back(word(s, p));
      expected[s] += word(s, p);
    }
    const std::string prefix = "/s" + std::to_string(s);
    server_->script(prefix + "/v1/chat/completions", Value::array({done_answer(texts, 1)}));
    Value body = request("proxy");
    body["model"]["baseUrl"] = server_->url(prefix + "/v1");
    bodies.push_back(std::move(body));
  }

  std::vector<StreamOutcome> outcomes(kStreams);
  std::vector<std::thread> runners;
  runners.reserve(kStreams);
  for (int s = 0; s < kStreams; ++s) {
    runners.emplace_back([&, s] { outcomes[s] = stream("proxy", bodies[s]); });
  }
  for (auto& runner : runners) runner.join();

  for (int s = 0; s < kStreams; ++s) {
    SCOPED_TRACE("stream " + std::to_string(s));
    const StreamOutcome& outcome = outcomes[s];
    ASSERT_EQ(outcome.result, 0);
    const Value message = final_of(outcome);
    ASSERT_EQ(message["stopReason"], "stop") << message;
    EXPECT_EQ(message["content"][0]["text"], expected[s]);
    // The deltas rebuild the text exactly: nothing lost, nothing twice,
    // nothing of another stream.
    std::string rebuilt;
    std::vector<std::string> types;
    for (const auto& text : outcome.events) {
      const Value event = *json::parse(text);
      types.push_back(event["type"]);
      if (event["type"] == "text_delta") rebuilt += event["delta"].get<std::string>();
    }
    EXPECT_EQ(rebuilt, expected[s]);
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types.front(), "start");
    EXPECT_EQ(types[1], "text_start");
    EXPECT_EQ(types.back(), "text_end");
  }
  EXPECT_EQ(server_->requests().size(), static_cast<size_t>(kStreams));
}

}  // namespace
}  // namespace qel::providers::testing
