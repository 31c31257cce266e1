// The cost of reading a provider request by the strict record rules and
// writing the final message, next to a plain parse and dump of the same text.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "qel/ai/message.hpp"
#include "qel/ai/request.hpp"
#include "qel/json/json.hpp"
#include "request_fixture.hpp"

namespace {

// Built on the first call and then kept, so all three benchmarks work on the same text.
const std::string& request() {
  static const std::string text = qel::ai::bench::request_text(200);
  return text;
}

// The last assistant turn of the request stands in for the provider's answer.
const qel::ai::AssistantMessage& last_assistant(const qel::ai::Request& read) {
  // Searches from the end. With 200 messages the last one is already an assistant turn, so the
  // first step finds it. The returned reference points into the request passed in, which must
  // outlive its use.
  for (auto it = read.context.messages.rbegin(); it != read.context.messages.rend(); ++it) {
    if (const auto* assistant = std::get_if<qel::ai::Box<qel::ai::AssistantMessage>>(&*it)) {
      return **assistant;
    }
  }
  std::fprintf(stderr, "the fixture holds no assistant message\n");
  std::abort();
}

void BM_StrictReadAndWriteFinal(benchmark::State& state) {
  for (auto _ : state) {
    auto read = qel::ai::read_request(request());
    if (!read) {
      state.SkipWithError(read.error().c_str());
      return;
    }
    std::string final_text =
        qel::json::write(qel::ai::assistant_message_to_json(last_assistant(*read)));
    // Keeps the compiler from dropping the work whose result is otherwise unused.
    benchmark::DoNotOptimize(final_text);
  }
  // Counts the input text only, not the message written, so the byte rates of the three benchmarks
  // share one base.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * request().size()));
  state.SetLabel("time per request: 200 messages read by the record rules, final message written");
}

// The same read without the output step; the difference from the benchmark above is the cost of
// finding and writing the final message.
void BM_StrictReadOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto read = qel::ai::read_request(request());
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * request().size()));
}

void BM_PlainParseAndDump(benchmark::State& state) {
  for (auto _ : state) {
    auto value = nlohmann::json::parse(request());
    const auto& messages = value["context"]["messages"];
    // The fixture ends with an assistant turn, so this is the same message that last_assistant
    // finds.
    std::string final_text = messages.back().dump();
    benchmark::DoNotOptimize(final_text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * request().size()));
  state.SetLabel(
      "time per request: plain nlohmann::json::parse of the same text, dump of the final message");
}

BENCHMARK(BM_StrictReadAndWriteFinal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StrictReadOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainParseAndDump)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
