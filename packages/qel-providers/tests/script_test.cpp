// The provider steps of harness scripts and the chat and stream verbs of
// qel-harness, against the scripted server.
#include "qel/harness/script.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "provider_fixture.hpp"

namespace qel::providers::testing {
namespace {

using ScriptTest = ProviderTest;

std::vector<Value> run(const Value& script, bool* failed = nullptr) {
  std::vector<Value> lines;
  const auto result =
      harness::run_script(script, [&](const Value& line) { lines.push_back(line); });
  if (failed) *failed = result.failed;
  EXPECT_EQ(result.breaches, 0u);
  return lines;
}

std::vector<Value> with_key(const std::vector<Value>& lines, const char* key) {
  std::vector<Value> out;
  for (const auto& line : lines)
    if (line.contains(key)) out.push_back(line);
  return out;
}

// A whole host request to the proxy provider, written out as a script or a
// request file carries it (the model described in full, not the catalog's).
Value proxy_request(const std::string& base_url) {
  return {{"model",
           {{"id", "m"},
            {"name", "m"},
            {"api", "openai-completions"},
            {"provider", "proxy"},
            {"baseUrl", base_url},
            {"reasoning", false},
            {"input", Value::array({"text"})},
            {"cost", {{"input", 0}, {"output", 0}, {"cacheRead", 0}, {"cacheWrite", 0}}},
            {"contextWindow", 0},
            {"maxTokens", 0}}},
          {"context", user_context("hi")},
          {"options", Value::object()}};
}

TEST_F(ScriptTest, ChatStepBuildsTheRequestFromTheCatalog) {
  script({done_answer({"Hi", " there"})});
  const Value document = {{"host", {{"plugins", Value::array({QEL_PROVIDERS_PATH})}}},
                          {"steps", Value::array({{{"stream", "llama-cpp"},
                                                   {"model", "local"},
                                                   {"prompt", "hello"},
                                                   {"baseUrl", server_->url("/v1")}}})}};
  const auto lines = run(document);
  const auto events = with_key(lines, "providerEvent");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["providerEvent"]["type"], "start");
  const auto streams = with_key(lines, "stream");
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]["result"], 0);
  EXPECT_EQ(streams[0]["message"]["content"][0]["text"], "Hi there");
  const Value sent = *json::parse(server_->requests()[0]["body"].get<std::string>());
  EXPECT_EQ(sent["model"], "local");
  EXPECT_EQ(sent["messages"].back()["content"], "hello");
}

TEST_F(ScriptTest, StreamStepsCancelAbortAndEndContexts) {
  script({sse_answer({text_chunk(std::string(64, 'x'))}, 0, "stall")});
  const Value request = proxy_request(server_->url("/v1"));
  const Value document = {
      {"host", {{"plugins", Value::array({QEL_PROVIDERS_PATH})}}},
      {"steps", Value::array({{{"stream", "proxy"}, {"request", request}, {"cancelAfterMs", 100}},
                              {{"stream", "proxy"}, {"request", request}, {"abortAtEvent", 1}},
                              {{"stream", "proxy"}, {"rawRequest", "{"}},
                              {{"shutdown", "proxy"}},
                              {{"stream", "proxy"}, {"request", request}},
                              {{"destroy", "proxy"}}})}};
  bool failed = true;
  const auto lines = run(document, &failed);
  EXPECT_FALSE(failed);
  const auto streams = with_key(lines, "stream");
  ASSERT_EQ(streams.size(), 4u);
  EXPECT_EQ(streams[0]["message"]["errorMessage"], "provider request was cancelled");
  EXPECT_EQ(streams[1]["message"]["stopReason"], "aborted");
  EXPECT_FALSE(streams[1]["message"].contains("errorMessage"));
  EXPECT_EQ(streams[2]["result"], 2);
  EXPECT_FALSE(streams[2].contains("message"));
  EXPECT_EQ(streams[3]["message"]["errorMessage"], "provider is shutting down");
  EXPECT_EQ(with_key(lines, "shutdown").size(), 1u);
  EXPECT_EQ(with_key(lines, "destroy").size(), 1u);
}

TEST_F(ScriptTest, MalformedProviderStepsAreRefused) {
  const Value bad[] = {
      {{"stream", ""}, {"model", "m"}},
      {{"stream", "proxy"}},
      {{"stream", "proxy"}, {"model", "m"}, {"request", Value::object()}},
      {{"stream", "proxy"}, {"model", "m"}, {"cancelAfterMs", -1}},
      {{"shutdown", "proxy"}, {"extra", 1}},
  };
  for (const Value& step : bad) {
    bool failed = false;
    const auto lines = run({{"steps", Value::array({step})}}, &failed);
    EXPECT_TRUE(failed) << step;
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.front().contains("error")) << step;
  }
}

// Runs qel-harness with the arguments; its standard output.
std::string harness_output(const std::string& arguments, int* status) {
  std::string command = std::string(QEL_HARNESS_PATH) + " " + arguments + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  *status = pclose(pipe);
  return out;
}

TEST_F(ScriptTest, ChatAndStreamVerbs) {
  script({done_answer({"Hello"})});
  int status = -1;
  std::string out =
      harness_output(std::string("chat ") + QEL_PROVIDERS_PATH +
                         " llama-cpp local 'say hi' --base-url " + server_->url("/v1"),
                     &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find(R"("providerEvent":{"type":"start")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("text":"Hello")"), std::string::npos) << out;

  const harness::testing::TempDir dir("qel-provider-request");
  const std::string path = (dir / "request.json").string();
  std::ofstream(path) << json::write(proxy_request(server_->url("/v1")));
  out = harness_output(std::string("stream ") + QEL_PROVIDERS_PATH + " proxy @" + path, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find(R"("stream":"proxy","result":0)"), std::string::npos) << out;
  std::remove(path.c_str());
}

}  // namespace
}  // namespace qel::providers::testing
