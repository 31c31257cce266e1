// One long answer of small text deltas through the whole plug-in twice, in
// one run and from the same local server: once as the Antigravity stream,
// once as the OpenAI-compatible provider; prints the CPU ratio.
//   qel_antigravity_bench [DELTAS]   (default 20000)
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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
using providers::bench::proxy_request;
using providers::bench::Run;
using providers::bench::sse_attempt;
using providers::bench::stream_through;

double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Sixty-four bytes: the compatible stream sends each such delta on its own
// event, as the Antigravity stream does, so both streams have one event per
// chunk and the ratio is one per event.
constexpr const char* kDelta = "tok tok tok tok tok tok tok tok tok tok tok tok tok tok tok tok ";

std::string antigravity_answer(int deltas) {
  std::string body;
  const auto chunk = [](const char* text, const char* finish) {
    Value candidate = {
        {"content", {{"role", "model"}, {"parts", Value::array({{{"text", text}}})}}}};
    if (finish) candidate["finishReason"] = finish;
    return "data: " +
           json::write(Value{{"response", {{"candidates", Value::array({candidate})}}}}) + "\n\n";
  };
  for (int i = 0; i + 1 < deltas; ++i) body += chunk(kDelta, nullptr);
  return body + chunk(kDelta, "STOP");
}

}  // namespace

int main(int argc, char** argv) {
  const int deltas = argc > 1 ? std::atoi(argv[1]) : 20000;
  auto server = http::testing::ScriptedServer::start();
  if (!server) return 1;
  server->script("/v1/chat/completions",
                 Value::array({sse_attempt(compatible_answer(deltas, kDelta))}));
  server->script("/v1internal:streamGenerateContent",
                 Value::array({sse_attempt(antigravity_answer(deltas))}));

  harness::Host host;
  harness::ProviderHost providers(host);
  if (auto loaded = host.load(QEL_PROVIDERS_PLUGIN); !loaded || *loaded != 0) return 1;

  const Value compatible = proxy_request(server->url("/v1"));
  Value antigravity = compatible;
  antigravity["model"]["id"] = "antigravity-gemini-3.5-flash";
  antigravity["model"]["api"] = "google-generative-ai";
  antigravity["model"]["provider"] = "antigravity";
  antigravity["model"]["baseUrl"] = server->url("");
  antigravity["options"] = {{"apiKey", "bench-token|bench-project"}};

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
