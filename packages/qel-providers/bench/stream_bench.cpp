// One long streamed answer through the whole plug-in (stream handler, pump,
// event JSON, the host's callback) against the streaming client alone on the
// same answer from the same local server, in one run; prints the ratio.
// Then a long answer of large deltas, 8 000 of a kilobyte each, through the
// whole plug-in: the time it takes, against a bound of two seconds.
//   qel_providers_bench [CHUNKS] [LARGE_DELTAS]   (default 100000 8000)
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_streams.hpp"
#include "qel/ai/http_client.hpp"
#include "qel/ai/openai_completions.hpp"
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
using Clock = std::chrono::steady_clock;

ai::Model model_for(const std::string& base_url) {
  ai::Model model;
  model.id = "bench";
  model.name = "bench";
  model.provider = "proxy";
  model.baseUrl = base_url;
  model.input = {ai::InputKind::Text};
  return model;
}

double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

Run client_alone(const std::string& base_url) {
  auto loop = std::move(*http::Loop::create());
  ai::OpenAiCompletionsProvider provider;
  provider.name = "proxy";
  provider.keyRequired = false;
  provider.client = *ai::build_ai_http_client(base_url);
  ai::Context context;
  context.messages.push_back(ai::UserMessage{std::string("go"), 0});
  const auto start = Clock::now();
  ai::EventStream stream =
      ai::stream_openai_completions(provider, model_for(base_url), context, {}, *loop);
  Run run;
  while (auto event = stream.next()) {
    ++run.events;
    if (auto* done = std::get_if<ai::DoneEvent>(&*event)) {
      run.text = std::get<ai::TextContent>(done->message.content.at(0)).text.size();
    }
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return run;
}

// The plug-in's run: the terminal event reaches the host as the final
// message, so it counts as one more event, as the client's Done does.
Run whole_plugin(const harness::ProviderHost& providers, const std::string& base_url) {
  const auto now = [] {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
  };
  Run run = stream_through(providers, "proxy", proxy_request(base_url), now);
  ++run.events;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int chunks = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int large = argc > 2 ? std::atoi(argv[2]) : 8000;
  auto server = http::testing::ScriptedServer::start();
  if (!server) return 1;
  server->script("/v1/chat/completions", Value::array({sse_attempt(compatible_answer(chunks))}));
  server->script("/large/v1/chat/completions",
                 Value::array({sse_attempt(compatible_answer(large, std::string(1024, 'k')))}));
  const std::string base_url = server->url("/v1");

  harness::Host host;
  harness::ProviderHost providers(host);
  if (auto loaded = host.load(QEL_PROVIDERS_PLUGIN); !loaded || *loaded != 0) return 1;

  // Alternate, keep the best of three of each.
  Run best_client, best_plugin;
  best_client.seconds = best_plugin.seconds = 1e9;
  for (int round = 0; round < 3; ++round) {
    Run c = client_alone(base_url);
    Run p = whole_plugin(providers, base_url);
    if (c.seconds < best_client.seconds) best_client = c;
    if (p.seconds < best_plugin.seconds) best_plugin = p;
  }
  // The local server's own work shows in the wall time, not in this
  // process's CPU time.
  std::vector<double> large_wall, large_cpu;
  for (int round = 0; round < 3; ++round) {
    const double cpu = cpu_seconds();
    large_wall.push_back(whole_plugin(providers, server->url("/large")).seconds);
    large_cpu.push_back(cpu_seconds() - cpu);
  }
  std::sort(large_wall.begin(), large_wall.end());
  std::sort(large_cpu.begin(), large_cpu.end());
  providers.destroy_all();
  std::printf("chunks %d: streaming client alone %.3f s (%zu events, %zu bytes of text)\n", chunks,
              best_client.seconds, best_client.events, best_client.text);
  std::printf("chunks %d: whole plug-in          %.3f s (%zu events, %zu bytes of text)\n", chunks,
              best_plugin.seconds, best_plugin.events, best_plugin.text);
  std::printf("ratio plug-in / client: %.2f (target at most 1.30)\n",
              best_plugin.seconds / best_client.seconds);
  std::printf(
      "%d deltas of 1 KB through the whole plug-in: %.3f s wall, %.3f s CPU (medians of 3; "
      "target under 2 s)\n",
      large, large_wall[1], large_cpu[1]);
  return 0;
}
