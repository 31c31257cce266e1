// Time of one edit call, successful and failing (not found, full report), on
// files of growing size; the figures should grow about linearly.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "edit_tool.hpp"

namespace {

std::string sample_text(int64_t lines) {
  std::string text;
  for (int64_t i = 0; i < lines; ++i) {
    text += "    value_" + std::to_string(i) + " = compute(" + std::to_string(i % 97) + ", \"" +
            std::to_string(i * 31 % 1009) + "\");\n";
  }
  return text;
}

class BenchFile {
 public:
  explicit BenchFile(int64_t lines) : text_(sample_text(lines)) {
    char pattern[] = "/tmp/qel-edit-bench-XXXXXX";
    dir_ = mkdtemp(pattern);
    path_ = dir_ + "/sample.cpp";
    reset();
  }
  ~BenchFile() {
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  void reset() const { std::ofstream(path_, std::ios::binary) << text_; }
  const std::string& path() const { return path_; }

 private:
  std::string text_;
  std::string dir_;
  std::string path_;
};

qel::json::Value call(const std::string& path, const std::string& old_text,
                      const std::string& new_text) {
  return {{"path", path}, {"edits", {{{"oldText", old_text}, {"newText", new_text}}}}};
}

void BM_SuccessfulEdit(benchmark::State& state) {
  const int64_t lines = state.range(0);
  BenchFile file(lines);
  const std::string target = "    value_" + std::to_string(lines / 2) + " = ";
  const auto arguments = call(file.path(), target, "    renamed_value = ");
  for (auto _ : state) {
    state.PauseTiming();
    file.reset();
    state.ResumeTiming();
    auto outcome = qel::edit::edit_tool_handler(arguments);
    if (!outcome.done) state.SkipWithError(outcome.text.c_str());
    benchmark::DoNotOptimize(outcome);
  }
}

void BM_FailingEdit(benchmark::State& state) {
  const int64_t lines = state.range(0);
  BenchFile file(lines);
  const auto arguments =
      call(file.path(), "    missing_value = compute(3, \"nowhere\");\n    other = 1;\n", "x");
  for (auto _ : state) {
    auto outcome = qel::edit::edit_tool_handler(arguments);
    if (outcome.done) state.SkipWithError("the edit unexpectedly applied");
    benchmark::DoNotOptimize(outcome);
  }
}

BENCHMARK(BM_SuccessfulEdit)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FailingEdit)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
