#pragma once
// What the provider benchmarks share: the OpenAI-compatible answer they
// stream, the host request for the proxy provider, and one stream through
// the plug-in's handler with the events the host heard counted.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "qel/harness/provider.hpp"
#include "qel/json/json.hpp"

namespace qel::providers::bench {

using json::Value;

struct Run {
  double seconds = 0;  // by the clock the benchmark measures with
  size_t events = 0;
  size_t text = 0;  // bytes of text in the final message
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
  call.on_event = [&](std::string_view) {
    ++run.events;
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

// The process's CPU time in seconds, every thread's.
inline double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Leaves the caches holding none of the next run's data, by reading a sweep
// far larger than any of them: each run then pays for its memory as a call
// in a working host does, and a small run is not measured from caches that
// hold it whole against a large one that no cache can.
inline void evict_caches() {
  static std::vector<unsigned char> sweep(std::size_t{256} << 20, 1);
  static volatile unsigned sink = 0;
  unsigned sum = 0;
  for (std::size_t at = 0; at < sweep.size(); at += 64) sum += sweep[at];
  sink = sink + sum;
}

// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM").
inline long status_kib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return 0;
}

// An event stream's answer: each piece of `pieces` ({data, count}) sent as
// one chunk of the body, so that a long answer's script stays short.
inline Value sse_pieces(Value pieces) {
  Value attempt = sse_attempt("");
  attempt["pieces"] = std::move(pieces);
  return attempt;
}

inline std::string chat_chunk(const Value& delta, const char* finish = nullptr) {
  Value choice = {{"delta", delta}};
  if (finish) choice["finish_reason"] = finish;
  return "data: " + json::write(Value{{"choices", Value::array({choice})}}) + "\n\n";
}

// `bytes` of thinking in deltas of `piece` bytes, then a word of text, in
// chat-completions framing.
inline Value compatible_reasoning(std::size_t bytes, std::size_t piece = 64) {
  std::string words;
  while (words.size() < piece) words += "thinking ";
  words.resize(piece);
  const std::string tail =
      chat_chunk({{"content", "done"}}) + chat_chunk(Value::object(), "stop") + "data: [DONE]\n\n";
  return sse_pieces(Value::array({{{"data", chat_chunk({{"reasoning_content", words}})},
                                   {"count", (bytes + piece - 1) / piece}},
                                  {{"data", tail}}}));
}

// One tool call whose arguments, a file of `bytes` to write, come in
// fragments of `piece` bytes after the first.
inline Value compatible_tool_call(std::size_t bytes, std::size_t piece = 16) {
  const auto call_chunk = [](Value call) {
    call["index"] = 0;
    return chat_chunk({{"tool_calls", Value::array({std::move(call)})}});
  };
  std::string line;
  while (line.size() < piece) line += "line of the file ";
  line.resize(piece);
  const Value opening = {{"name", "write"}, {"arguments", R"({"path":"a.txt","content":")"}};
  const std::string head = call_chunk({{"id", "call-1"}, {"function", opening}});
  const std::string tail = call_chunk({{"function", {{"arguments", R"("})"}}}}) +
                           chat_chunk(Value::object(), "tool_calls") + "data: [DONE]\n\n";
  return sse_pieces(Value::array(
      {{{"data", head}},
       {{"data", call_chunk({{"function", {{"arguments", line}}}})}, {"count", bytes / piece}},
       {{"data", tail}}}));
}

// One long stream: its wall and CPU time, what the host received, and the
// process's peak resident size above the size it had at the start.
struct LongRun {
  double wall = 0;
  double cpu = 0;
  std::size_t events = 0;
  std::size_t event_bytes = 0;
  long peak_above_kib = 0;
};

inline LongRun long_stream(const harness::ProviderHost& providers, const std::string& provider,
                           const Value& request) {
  harness::StreamRequest call;
  call.request = json::write(request);
  call.keep_events = false;
  LongRun run;
  call.on_event = [&](std::string_view event) {
    ++run.events;
    run.event_bytes += event.size();
    return 0;
  };
  // Writing 5 resets the peak resident size to the present one.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long start_kib = status_kib("VmRSS");
  const double cpu = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  auto outcome = providers.stream(provider, call);
  run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.cpu = cpu_seconds() - cpu;
  run.peak_above_kib = status_kib("VmHWM") - start_kib;
  auto message = outcome ? json::parse(outcome->final_message) : Result<Value>(fail("no stream"));
  if (!outcome || outcome->result != 0 || !message || (*message)["stopReason"] == "error") {
    std::fprintf(stderr, "%s long stream failed: %s\n", provider.c_str(),
                 outcome ? outcome->final_message.substr(0, 300).c_str() : outcome.error().c_str());
    std::exit(1);
  }
  return run;
}

inline void print_long(const char* what, std::size_t bytes, const LongRun& run) {
  std::printf(
      "%s, %zu KiB: %.3f s wall, %.3f s CPU, %zu events, %.2f MB of event JSON, peak %.1f MiB "
      "above the start (targets: 2 s for 1 MiB, 16 MB, 64 MiB)\n",
      what, bytes / 1024, run.wall, run.cpu, run.events, run.event_bytes / 1e6,
      run.peak_above_kib / 1024.0);
}

}  // namespace qel::providers::bench
