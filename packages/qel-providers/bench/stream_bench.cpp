// One long streamed answer through the whole plug-in (stream handler, pump,
// event JSON, the host's callback) against the streaming client alone on the
// same answer from the same local server, in one run; prints the ratio.
// Then a long answer of large deltas, 8 000 of a kilobyte each, through the
// whole plug-in: the time it takes, against a bound of two seconds. Then
// long thinking in 64-byte deltas and a long tool call in 16-byte fragments
// at a quarter, once and four times LONG_KIB: time, event JSON handed to
// the host and peak memory, and how time grows with the answer. Last, the
// event JSON writer alone against writing the event's JSON value, on
// thinking deltas over a block that grows to a mebibyte.
//   qel_providers_bench [CHUNKS] [LARGE_DELTAS] [LONG_KIB]
//   (default 100000 8000 1024)
#include <sys/resource.h>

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
#include "qel/sdk/boundary.hpp"
#include "qel/sdk/provider/event_writer.hpp"

namespace {

using namespace qel;
using json::Value;
using providers::bench::compatible_answer;
using providers::bench::compatible_reasoning;
using providers::bench::compatible_tool_call;
using providers::bench::cpu_seconds;
using providers::bench::long_stream;
using providers::bench::LongRun;
using providers::bench::print_long;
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

// Long answers of both kinds at three sizes; prints each and the growth of
// time from one size to the next against proportional.
void long_answers(http::testing::ScriptedServer& server, const harness::ProviderHost& providers,
                  int long_kib) {
  struct Kind {
    const char* what;
    const char* route;
    Value (*attempt)(std::size_t, std::size_t);
    std::size_t piece;
  };
  const Kind kinds[] = {{"thinking in 64-byte deltas", "/think", compatible_reasoning, 64},
                        {"tool call in 16-byte fragments", "/tool", compatible_tool_call, 16}};
  for (const Kind& kind : kinds) {
    std::vector<double> walls;
    for (const int factor : {1, 4, 16}) {
      const std::size_t bytes = static_cast<std::size_t>(long_kib) * 1024 * factor / 4;
      const std::string route = std::string(kind.route) + std::to_string(bytes);
      server.script(route + "/v1/chat/completions",
                    Value::array({kind.attempt(bytes, kind.piece)}));
      const LongRun run = long_stream(providers, "proxy", proxy_request(server.url(route + "/v1")));
      print_long(kind.what, bytes, run);
      walls.push_back(run.wall);
    }
    std::printf("%s: time x4 of the answer gives x%.2f, then x%.2f (target within 1.3 of 4)\n",
                kind.what, walls[1] / walls[0], walls[2] / walls[1]);
  }
}

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Thinking deltas of 1 KiB over one block, each event written whole with
// its partial, by the host event writer and by writing the event's value.
void writer_throughput() {
  constexpr int kDeltas = 1000;
  const std::string kibibyte(1024, 'k');
  ai::PartialBuilder builder;
  const std::size_t index = builder.add(ai::ThinkingContent{});
  std::vector<ai::AssistantMessageEvent> events;
  for (int i = 0; i < kDeltas; ++i) {
    builder.append(index, kibibyte);
    events.push_back(ai::ThinkingDeltaEvent{index, kibibyte, builder.snapshot()});
  }
  struct Figure {
    double seconds = 0;
    std::size_t bytes = 0;
    long faults = 0;
  };
  const auto measure = [&](auto write_one) {
    Figure figure;
    const long faults = minor_faults();
    const auto start = Clock::now();
    for (const auto& event : events) figure.bytes += write_one(event);
    figure.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figure.faults = minor_faults() - faults;
    return figure;
  };
  sdk::provider::HostEventWriter writer;
  const Figure fast = measure([&](const ai::AssistantMessageEvent& event) {
    const abi::HostStr text = writer.write(event);
    std::free(const_cast<char*>(text.ptr));
    return static_cast<std::size_t>(text.len);
  });
  sdk::provider::EventJsonState state;
  const Figure tree = measure([&](const ai::AssistantMessageEvent& event) {
    const abi::HostStr text =
        sdk::into_host_string(json::write(sdk::provider::event_to_host_json(event, state)));
    std::free(const_cast<char*>(text.ptr));
    return static_cast<std::size_t>(text.len);
  });
  std::printf(
      "event JSON, %d thinking deltas of 1 KiB: writer %.2f GB/s (%ld page faults), the "
      "event's JSON value written %.2f GB/s (%ld page faults); %zu MB (target 1 GB/s)\n",
      kDeltas, fast.bytes / fast.seconds / 1e9, fast.faults, tree.bytes / tree.seconds / 1e9,
      tree.faults, fast.bytes / 1000000);
}

}  // namespace

int main(int argc, char** argv) {
  const int chunks = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int large = argc > 2 ? std::atoi(argv[2]) : 8000;
  const int long_kib = argc > 3 ? std::atoi(argv[3]) : 1024;
  auto server = http::testing::ScriptedServer::start();
  if (!server) return 1;
  server->script("/v1/chat/completions", Value::array({sse_attempt(compatible_answer(chunks))}));
  server->script("/large/v1/chat/completions",
                 Value::array({sse_attempt(compatible_answer(large, std::string(1024, 'k')))}));
  const std::string base_url = server->url("/v1");

  harness::Host host;
  harness::ProviderHost providers(host);
  if (auto loaded = host.load(QEL_PROVIDERS_PATH); !loaded || *loaded != 0) return 1;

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
  long_answers(*server, providers, long_kib);
  providers.destroy_all();
  writer_throughput();
  return 0;
}
