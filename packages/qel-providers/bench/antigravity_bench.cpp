// The Antigravity stream against the OpenAI-compatible provider, through the
// whole plug-in and from the same local server, in one run:
// - one long answer of small text deltas, both streams in this process:
//   the CPU ratio per event;
// - a long answer of 1 KiB text deltas, and an answer of many tiny tool
//   calls, each stream in a child process of its own: CPU time and peak
//   resident size, which grow with the answer only as far as its content
//   does.
// - long thinking in 64-byte parts and a function call with long arguments,
//   at a quarter, once and four times LONG_KIB: time, event JSON handed to
//   the host, peak memory, and how time grows with the answer.
//   qel_antigravity_bench [DELTAS] [LONG_KIB]   (default 20000 1024; the long
//   answer has DELTAS * 2 / 5 deltas, the tool-call answer DELTAS / 20 calls)
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench_streams.hpp"
#include "qel/harness/host.hpp"
#include "qel/harness/provider.hpp"
#include "qel/http/testing/servers.hpp"
#include "qel/json/json.hpp"

namespace {

using namespace qel;
using json::Value;
using providers::bench::compatible_answer;
using providers::bench::long_stream;
using providers::bench::LongRun;
using providers::bench::print_long;
using providers::bench::proxy_request;
using providers::bench::Run;
using providers::bench::sse_attempt;
using providers::bench::sse_pieces;
using providers::bench::stream_through;

constexpr const char* kGenerate = "/v1internal:streamGenerateContent";
constexpr const char* kCompletions = "/v1/chat/completions";

using providers::bench::cpu_seconds;

// Sixty-four bytes: the compatible stream sends each such delta on its own
// event, as the Antigravity stream does, so both streams have one event per
// chunk and the ratio is one per event.
constexpr const char* kDelta = "tok tok tok tok tok tok tok tok tok tok tok tok tok tok tok tok ";

std::string antigravity_chunk(const Value& parts, const char* finish = nullptr) {
  Value candidate = {{"content", {{"role", "model"}, {"parts", parts}}}};
  if (finish) candidate["finishReason"] = finish;
  return "data: " + json::write(Value{{"response", {{"candidates", Value::array({candidate})}}}}) +
         "\n\n";
}

std::string antigravity_text(const std::string& text, int deltas) {
  std::string body;
  const Value parts = Value::array({{{"text", text}}});
  const std::string one = antigravity_chunk(parts);
  for (int i = 0; i + 1 < deltas; ++i) body += one;
  return body + antigravity_chunk(parts, "STOP");
}

// A word of text, then `calls` tool calls of one chunk each; the text block
// keeps the final message's first block a text for stream_through.
std::string antigravity_calls(int calls) {
  std::string body = antigravity_chunk(Value::array({{{"text", "go"}}}));
  for (int i = 0; i < calls; ++i) {
    const Value call = {{"id", "c" + std::to_string(i)}, {"name", "read"}, {"args", {{"p", "a"}}}};
    body += antigravity_chunk(Value::array({{{"functionCall", call}}}));
  }
  return body + antigravity_chunk(Value::array(), "STOP");
}

std::string compatible_calls(int calls) {
  const auto chunk = [](const Value& delta, const char* finish) {
    Value choice = {{"delta", delta}};
    if (finish) choice["finish_reason"] = finish;
    return "data: " + json::write(Value{{"choices", Value::array({choice})}}) + "\n\n";
  };
  std::string body = chunk({{"content", "go"}}, nullptr);
  for (int i = 0; i < calls; ++i) {
    const Value call = {{"index", i},
                        {"id", "c" + std::to_string(i)},
                        {"function", {{"name", "read"}, {"arguments", R"({"p":"a"})"}}}};
    body += chunk({{"tool_calls", Value::array({call})}}, nullptr);
  }
  body += chunk(Value::object(), "tool_calls");
  return body + "data: [DONE]\n\n";
}

Value antigravity_request(const Value& compatible, const std::string& base_url) {
  Value request = compatible;
  request["model"]["id"] = "antigravity-gemini-3.5-flash";
  request["model"]["api"] = "google-generative-ai";
  request["model"]["provider"] = "antigravity";
  request["model"]["baseUrl"] = base_url;
  request["options"] = {{"apiKey", "bench-token|bench-project"}};
  return request;
}

// One stream of `provider` answered with `body`, in a fresh process so its
// peak resident size is that stream's (with the host and the scripted
// server's client side, the same for both providers).
struct Measured {
  Run run;
  long peak_kib = 0;
};

Measured in_child(const char* provider, const std::string& body) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) std::exit(1);
  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) std::exit(1);
  if (child == 0) {
    close(pipe_ends[0]);
    auto server = http::testing::ScriptedServer::start();
    if (!server) _exit(1);
    const bool antigravity = std::string_view(provider) == "antigravity";
    server->script(antigravity ? kGenerate : kCompletions, Value::array({sse_attempt(body)}));
    harness::Host host;
    harness::ProviderHost providers(host);
    if (auto loaded = host.load(QEL_PROVIDERS_PATH); !loaded || *loaded != 0) _exit(1);
    const Value compatible = proxy_request(server->url("/v1"));
    const Value request =
        antigravity ? antigravity_request(compatible, server->url("")) : compatible;
    Measured measured;
    measured.run = stream_through(providers, provider, request, cpu_seconds);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    measured.peak_kib = usage.ru_maxrss;
    providers.destroy_all();
    const bool written = write(pipe_ends[1], &measured, sizeof measured) == sizeof measured;
    _exit(written ? 0 : 1);
  }
  close(pipe_ends[1]);
  Measured measured;
  const bool got = read(pipe_ends[0], &measured, sizeof measured) == sizeof measured;
  close(pipe_ends[0]);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !got || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s stream in the child process failed\n", provider);
    std::exit(1);
  }
  return measured;
}

void compare_in_children(const char* what, const std::string& compatible_body,
                         const std::string& antigravity_body) {
  const Measured compatible = in_child("proxy", compatible_body);
  const Measured antigravity = in_child("antigravity", antigravity_body);
  std::printf("%s: OpenAI-compatible provider %.3f s CPU, %.1f MiB peak (%zu events)\n", what,
              compatible.run.seconds, compatible.peak_kib / 1024.0, compatible.run.events);
  std::printf("%s: Antigravity stream         %.3f s CPU, %.1f MiB peak (%zu events)\n", what,
              antigravity.run.seconds, antigravity.peak_kib / 1024.0, antigravity.run.events);
  std::printf("%s: ratio Antigravity / OpenAI-compatible: CPU %.2f, peak %.2f\n", what,
              antigravity.run.seconds / compatible.run.seconds,
              static_cast<double>(antigravity.peak_kib) / static_cast<double>(compatible.peak_kib));
}

// `bytes` of thinking in parts of 64 bytes, then a word of text.
Value antigravity_thinking(std::size_t bytes) {
  const std::string words = std::string(kDelta);
  const std::string one = antigravity_chunk(Value::array({{{"thought", true}, {"text", words}}}));
  return sse_pieces(
      Value::array({{{"data", one}, {"count", (bytes + words.size() - 1) / words.size()}},
                    {{"data", antigravity_chunk(Value::array({{{"text", "done"}}}), "STOP")}}}));
}

// A word of text, then one function call with a file of `bytes` to write.
Value antigravity_long_call(std::size_t bytes) {
  std::string content;
  while (content.size() < bytes) content += "line of the file ";
  content.resize(bytes);
  const Value call = {
      {"id", "call-1"}, {"name", "write"}, {"args", {{"path", "a.txt"}, {"content", content}}}};
  return sse_pieces(Value::array(
      {{{"data", antigravity_chunk(Value::array({{{"text", "go"}}}))}},
       {{"data", antigravity_chunk(Value::array({{{"functionCall", call}}}), "STOP")}}}));
}

void long_answers(http::testing::ScriptedServer& server, const harness::ProviderHost& providers,
                  const Value& request, int long_kib) {
  struct Kind {
    const char* what;
    Value (*attempt)(std::size_t);
  };
  const Kind kinds[] = {{"Antigravity thinking in 64-byte parts", antigravity_thinking},
                        {"Antigravity function call", antigravity_long_call}};
  for (const Kind& kind : kinds) {
    std::vector<double> walls;
    for (const int factor : {1, 4, 16}) {
      const std::size_t bytes = static_cast<std::size_t>(long_kib) * 1024 * factor / 4;
      server.script(kGenerate, Value::array({kind.attempt(bytes)}));
      const LongRun run = long_stream(providers, "antigravity", request);
      print_long(kind.what, bytes, run);
      walls.push_back(run.wall);
    }
    std::printf("%s: time x4 of the answer gives x%.2f, then x%.2f (target within 1.3 of 4)\n",
                kind.what, walls[1] / walls[0], walls[2] / walls[1]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int deltas = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int long_kib = argc > 2 ? std::atoi(argv[2]) : 1024;

  // The children first, while this process has no thread that a fork could
  // cut off holding a lock.
  const std::string kibibyte(1024, 'k');
  const int long_deltas = std::max(1, deltas * 2 / 5);
  const std::string long_what = std::to_string(long_deltas) + " deltas of 1 KiB";
  compare_in_children(long_what.c_str(), compatible_answer(long_deltas, kibibyte),
                      antigravity_text(kibibyte, long_deltas));
  const int calls = std::max(1, deltas / 20);
  const std::string calls_what = std::to_string(calls) + " tool calls";
  compare_in_children(calls_what.c_str(), compatible_calls(calls), antigravity_calls(calls));

  auto server = http::testing::ScriptedServer::start();
  if (!server) return 1;
  server->script(kCompletions, Value::array({sse_attempt(compatible_answer(deltas, kDelta))}));
  server->script(kGenerate, Value::array({sse_attempt(antigravity_text(kDelta, deltas))}));

  harness::Host host;
  harness::ProviderHost providers(host);
  if (auto loaded = host.load(QEL_PROVIDERS_PATH); !loaded || *loaded != 0) return 1;

  const Value compatible = proxy_request(server->url("/v1"));
  const Value antigravity = antigravity_request(compatible, server->url(""));

  // Alternate and keep the median of five of each: the machine may be
  // shared.
  std::vector<Run> compatible_runs, antigravity_runs;
  for (int round = 0; round < 5; ++round) {
    compatible_runs.push_back(stream_through(providers, "proxy", compatible, cpu_seconds));
    antigravity_runs.push_back(stream_through(providers, "antigravity", antigravity, cpu_seconds));
  }
  const auto median = [](std::vector<Run> runs) {
    std::sort(runs.begin(), runs.end(),
              [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
    return runs[runs.size() / 2];
  };
  const Run compatible_median = median(compatible_runs);
  const Run antigravity_median = median(antigravity_runs);
  long_answers(*server, providers, antigravity, long_kib);
  providers.destroy_all();
  std::printf("deltas %d: OpenAI-compatible provider %.3f s CPU (%zu events, %zu bytes of text)\n",
              deltas, compatible_median.seconds, compatible_median.events, compatible_median.text);
  std::printf("deltas %d: Antigravity stream         %.3f s CPU (%zu events, %zu bytes of text)\n",
              deltas, antigravity_median.seconds, antigravity_median.events,
              antigravity_median.text);
  const double per_event_compatible =
      compatible_median.seconds / static_cast<double>(compatible_median.events);
  const double per_event_antigravity =
      antigravity_median.seconds / static_cast<double>(antigravity_median.events);
  std::printf("ratio Antigravity / OpenAI-compatible per event: %.2f (target at most 2.00)\n",
              per_event_antigravity / per_event_compatible);
  return 0;
}
