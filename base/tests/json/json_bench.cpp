// How long a large provider request takes to read and write.
#include <benchmark/benchmark.h>

#include <string>

#include "qel/json/json.hpp"

namespace {

// The raw strings keep their backslashes, so the JSON text holds real escapes that the reader must
// decode. Message 3 gets timestamp 3 and cost 0.750000, as std::to_string writes six decimals.
std::string large_request(int messages) {
  std::string text = R"({"model":{"id":"m"},"context":{"messages":[)";
  for (int i = 0; i < messages; ++i) {
    if (i > 0) text += ',';
    text += R"({"role":"user","content":[{"type":"text","text":"line )" + std::to_string(i) +
            R"( with \"quotes\", \u00e9 and a tab\t"}],"timestamp":)" + std::to_string(i) +
            R"(,"cost":)" + std::to_string(i * 0.25) + "}";
  }
  text += "]}}";
  return text;
}

void BM_Parse(benchmark::State& state) {
  const std::string text = large_request(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qel::json::parse(text));
  // Bytes per run times runs, which the library turns into a throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse)->Arg(1000)->Arg(30000);

void BM_Write(benchmark::State& state) {
  // Parsed before the loop, so that only the writing is timed.
  const auto value = qel::json::parse(large_request(static_cast<int>(state.range(0)))).value();
  for (auto _ : state) benchmark::DoNotOptimize(qel::json::write(value));
}
BENCHMARK(BM_Write)->Arg(1000)->Arg(30000);

}  // namespace
