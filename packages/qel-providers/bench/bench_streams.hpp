#pragma once
// What the provider benchmarks share: the OpenAI-compatible answer they
// stream, the host request for the proxy provider, and one stream through
// the plug-in's handler with the events the host heard counted.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qel/harness/provider.hpp"
#include "qel/json/json.hpp"

namespace qel::providers::bench {

using json::Value;

struct Run {
  double seconds = 0;  // by the clock the benchmark measures with
  size_t events = 0;
  size_t event_bytes = 0;  // of the event texts the host received
  size_t text = 0;         // bytes of text in the final message
};

// One scripted attempt that sends `body` as an event stream.
inline Value sse_attempt(const std::string& body) {
  return {{"status", 200},
          {"headers", Value::array({Value::array({"content-type", "text/event-stream"})})},
          {"framing", "chunked"},
          {"pieces", Value::array({{{"data", body}}})}};
}

// `deltas` chunks of `text`, the stop chunk and [DONE], in chat-completions
// framing.
inline std::string compatible_answer(int deltas, const std::string& text = "tok ") {
  const auto chunk = [](const Value& delta, const char* finish) {
    Value choice = {{"delta", delta}};
    if (finish) choice["finish_reason"] = finish;
    return "data: " + json::write(Value{{"choices", Value::array({choice})}}) + "\n\n";
  };
  std::string body;
  const std::string one = chunk({{"content", text}}, nullptr);
  for (int i = 0; i < deltas; ++i) body += one;
  body += chunk(Value::object(), "stop");
  return body + "data: [DONE]\n\n";
}

// A host request for the proxy provider: a model named "bench" at
// `base_url` and one user message.
inline Value proxy_request(const std::string& base_url) {
  return {{"model",
           {{"id", "bench"},
            {"name", "bench"},
            {"api", "openai-completions"},
            {"provider", "proxy"},
            {"baseUrl", base_url},
            {"reasoning", false},
            {"input", Value::array({"text"})},
            {"cost", {{"input", 0}, {"output", 0}, {"cacheRead", 0}, {"cacheWrite", 0}}},
            {"contextWindow", 0},
            {"maxTokens", 0}}},
          {"context",
           {{"messages", Value::array({{{"role", "user"}, {"content", "go"}, {"timestamp", 0}}})}}},
          {"options", Value::object()}};
}

// Streams `request` through the handler `provider` registered, timing only
// the handler's call with `now` (seconds). A stream that fails or ends
// without text ends the benchmark: its figures would mean nothing.
template <class Now>
Run stream_through(const harness::ProviderHost& providers, const std::string& provider,
                   const Value& request, Now now) {
  harness::StreamRequest call;
  call.request = json::write(request);
  call.keep_events = false;
  Run run;
  call.on_event = [&](const std::string& event) {
    ++run.events;
    run.event_bytes += event.size();
    return 0;
  };
  const double start = now();
  auto outcome = providers.stream(provider, call);
  run.seconds = now() - start;
  if (!outcome || outcome->result != 0) {
    std::fprintf(stderr, "%s stream failed\n", provider.c_str());
    std::exit(1);
  }
  auto message = json::parse(outcome->final_message);
  if (!message || !(*message)["content"].is_array() || (*message)["content"].empty()) {
    std::fprintf(stderr, "%s answered: %s\n", provider.c_str(), outcome->final_message.c_str());
    std::exit(1);
  }
  run.text = (*message)["content"][0]["text"].get<std::string>().size();
  return run;
}

}  // namespace qel::providers::bench
