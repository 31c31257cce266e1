#pragma once
// The provider plug-in loaded into the stand-in host through the shared
// plug-in fixture, the suite's scripted server, and builders for requests
// and answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "qel/harness/host.hpp"
#include "qel/harness/plugin_fixture.hpp"
#include "qel/harness/provider.hpp"
#include "qel/http/testing/server_suite.hpp"
#include "qel/http/testing/servers.hpp"
#include "qel/json/json.hpp"

namespace qel::providers::testing {

using harness::Host;
using harness::HostOptions;
using harness::ProviderHost;
using harness::StreamOutcome;
using harness::StreamRequest;
using http::testing::ScriptedServer;
using json::Value;

inline std::string sse_event(std::string_view chunk) {
  return "data: " + std::string(chunk) + "\n\n";
}
inline std::string text_chunk(std::string_view text) {
  Value chunk = {{"choices", Value::array({{{"delta", {{"content", std::string(text)}}}}})}};
  return sse_event(json::write(chunk));
}
inline std::string finish_chunk(std::string_view reason) {
  Value chunk = {{"choices", Value::array({{{"delta", Value::object()},
                                            {"finish_reason", std::string(reason)}}})}};
  return sse_event(json::write(chunk));
}
inline std::string tool_chunk(int index, std::string_view id, std::string_view name,
                              std::string_view arguments) {
  Value call = {{"index", index}, {"function", {{"arguments", std::string(arguments)}}}};
  if (!id.empty()) call["id"] = std::string(id);
  if (!name.empty()) call["function"]["name"] = std::string(name);
  Value chunk = {{"choices", Value::array({{{"delta", {{"tool_calls", Value::array({call})}}}}})}};
  return sse_event(json::write(chunk));
}

// One streamed answer: the pieces in order, each after `pause_ms`.
inline Value sse_answer(const std::vector<std::string>& pieces, int pause_ms = 0,
                        std::string then = "end") {
  Value list = Value::array();
  for (const auto& piece : pieces) list.push_back({{"data", piece}, {"pause_ms", pause_ms}});
  return {{"status", 200},
          {"headers", Value::array({Value::array({"content-type", "text/event-stream"})})},
          {"framing", "chunked"},
          {"pieces", std::move(list)},
          {"then", std::move(then)}};
}

// A whole text answer: one chunk per text, the finish reason, the end.
inline Value done_answer(const std::vector<std::string>& texts, int pause_ms = 0,
                         std::string_view finish = "stop") {
  std::vector<std::string> pieces;
  for (const auto& text : texts) pieces.push_back(text_chunk(text));
  pieces.push_back(finish_chunk(finish));
  pieces.push_back(sse_event("[DONE]"));
  return sse_answer(pieces, pause_ms);
}

// The catalog model of a provider, as the plug-in declared it.
inline Value catalog_model(const ProviderHost& providers, const std::string& id) {
  for (const std::string& text : providers.catalogs()) {
    auto catalog = json::parse(text);
    if (!catalog) continue;
    const Value& descriptor = (*catalog)["providers"][0];
    if (descriptor["id"] == id) return descriptor["models"][0];
  }
  ADD_FAILURE() << "no catalog for " << id;
  return Value::object();
}

inline Value user_context(const std::string& prompt) {
  return {{"messages", Value::array({{{"role", "user"}, {"content", prompt}, {"timestamp", 0}}})}};
}

class ProviderTest : public http::testing::ScriptedServerSuite<harness::testing::PluginTest> {
 protected:
  void SetUp() override {
    ScriptedServerSuite::SetUp();
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      unsetenv(name);
    }
  }

  // The provider contexts end while their host is still there; then the
  // shared checks (ownership breaches, late calls) run.
  void TearDown() override {
    if (providers_) providers_->destroy_all();
    PluginTest::TearDown();
  }

  // Loads the plug-in into a new host; its entry's result. The contexts of
  // an earlier host are destroyed first.
  uint32_t load(HostOptions options = {}, harness::TableOptions table = {}) {
    if (providers_) providers_->destroy_all();
    providers_.reset();
    make_host(std::move(options));
    providers_ = std::make_unique<ProviderHost>(*host_);
    return load_plugin(QEL_PROVIDERS_PATH, table);
  }

  // A request for the provider's catalog model, pointed at the server.
  Value request(const std::string& provider, Value options = Value::object(),
                const std::string& prompt = "hello") {
    Value model = catalog_model(*providers_, provider);
    model["baseUrl"] = server_->url("/v1");
    return {{"model", std::move(model)},
            {"context", user_context(prompt)},
            {"options", std::move(options)}};
  }

  void script(std::vector<Value> answers) {
    server_->script("/v1/chat/completions", Value(std::move(answers)));
  }

  StreamOutcome stream(const std::string& provider, const Value& body, StreamRequest call = {}) {
    call.request = json::write(body);
    auto outcome = providers_->stream(provider, call);
    EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error());
    return outcome.ok() ? std::move(*outcome) : StreamOutcome{};
  }

  static Value final_of(const StreamOutcome& outcome) {
    auto value = json::parse(outcome.final_message);
    EXPECT_TRUE(value.ok()) << outcome.final_message;
    return value.ok() ? std::move(*value) : Value();
  }

  static std::vector<std::string> types_of(const StreamOutcome& outcome) {
    std::vector<std::string> types;
    for (const auto& text : outcome.events) {
      auto value = json::parse(text);
      types.push_back(value.ok() ? (*value)["type"].get<std::string>() : "<bad json>");
    }
    return types;
  }

  std::unique_ptr<ProviderHost> providers_;
};

}  // namespace qel::providers::testing
