// Time of one edit call, against what a plain program does with the same
// file, and of the line diff alone, against GNU `diff -U4` on the same pair
// of texts. After the runs the ratios are printed; the edit call should stay
// within 1.2 times the plain program and the diff within 1.5 times GNU diff.
//
// The plain program reads the file, replaces the one occurrence, writes a
// staging file beside it, runs `diff -U4` on the two and renames.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "edit_diff.hpp"
#include "qel/harness/host.hpp"

namespace {

std::string sample_text(int64_t lines) {
  std::string text;
  for (int64_t i = 0; i < lines; ++i) {
    text += "    value_" + std::to_string(i) + " = compute(" + std::to_string(i % 97) + ", \"" +
            std::to_string(i * 31 % 1009) + "\");\n";
  }
  return text;
}

std::string reversed_lines(int64_t lines) {
  std::string text;
  for (int64_t i = lines; i-- > 0;) text += "line number " + std::to_string(i) + "\n";
  return text;
}

// Every line moved: line i of the old text goes to i * 7919 modulo the count.
std::string scattered_lines(int64_t lines) {
  std::string text;
  for (int64_t i = 0; i < lines; ++i)
    text += "line number " + std::to_string(i * 7919 % lines) + "\n";
  return text;
}

std::string forward_lines(int64_t lines) {
  std::string text;
  for (int64_t i = 0; i < lines; ++i) text += "line number " + std::to_string(i) + "\n";
  return text;
}

// The whole file in one read into a buffer of its size.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Output of a command line, read to the end.
std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[1 << 16];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  pclose(pipe);
  return out;
}

class BenchDir {
 public:
  BenchDir() {
    char pattern[] = "/tmp/qel-edit-bench-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~BenchDir() { run_command("rm -rf '" + path_ + "'"); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The file of one edit benchmark and the one change made to it.
struct EditCase {
  explicit EditCase(int64_t lines)
      : text(sample_text(lines)),
        target("    value_" + std::to_string(lines / 2) + " = "),
        replacement("    renamed_value = ") {
    write_file(path(), text);
  }
  std::string path() const { return dir.file("sample.cpp"); }
  void reset() const { write_file(path(), text); }

  BenchDir dir;
  std::string text;
  std::string target;
  std::string replacement;
};

qel::harness::Host& host() {
  static std::unique_ptr<qel::harness::Host> loaded = [] {
    auto made = std::make_unique<qel::harness::Host>();
    auto status = made->load(QEL_EDIT_DIAGNOSTICS_PATH);
    if (!status.ok() || *status != 0) {
      std::fprintf(stderr, "cannot load %s\n", QEL_EDIT_DIAGNOSTICS_PATH);
      std::exit(1);
    }
    return made;
  }();
  return *loaded;
}

void BM_EditCall(benchmark::State& state) {
  const EditCase c(state.range(0));
  const qel::json::Value arguments = {
      {"path", c.path()}, {"edits", {{{"oldText", c.target}, {"newText", c.replacement}}}}};
  for (auto _ : state) {
    state.PauseTiming();
    c.reset();
    state.ResumeTiming();
    auto outcome = host().call_tool("edit", arguments);
    if (!outcome.ok() || outcome->status != 1) state.SkipWithError("the edit did not apply");
    benchmark::DoNotOptimize(outcome);
  }
}

void BM_PlainProgram(benchmark::State& state) {
  const EditCase c(state.range(0));
  const std::string staging = c.dir.file(".sample.cpp.staging");
  for (auto _ : state) {
    state.PauseTiming();
    c.reset();
    state.ResumeTiming();
    std::string text = read_file(c.path());
    const size_t at = text.find(c.target);
    if (at == std::string::npos) state.SkipWithError("target not found");
    text.replace(at, c.target.size(), c.replacement);
    write_file(staging, text);
    std::string patch = run_command("diff -U4 '" + c.path() + "' '" + staging + "'");
    std::rename(staging.c_str(), c.path().c_str());
    benchmark::DoNotOptimize(patch);
  }
}

void BM_FailingEdit(benchmark::State& state) {
  const EditCase c(state.range(0));
  const qel::json::Value arguments = {
      {"path", c.path()},
      {"edits",
       {{{"oldText", "    missing_value = compute(3, \"nowhere\");\n    other = 1;\n"},
         {"newText", "x"}}}}};
  for (auto _ : state) {
    auto outcome = host().call_tool("edit", arguments);
    if (!outcome.ok() || outcome->status != 2) state.SkipWithError("the edit applied");
    benchmark::DoNotOptimize(outcome);
  }
}

// The pair of texts of one diff benchmark: the edit above (argument 0),
// every line reversed (argument 1) or every line scattered (argument 2).
struct DiffPair {
  DiffPair(int64_t lines, int64_t kind) {
    if (kind == 0) {
      old_text = sample_text(lines);
      const std::string target = "    value_" + std::to_string(lines / 2) + " = ";
      new_text = old_text;
      new_text.replace(new_text.find(target), target.size(), "    renamed_value = ");
    } else {
      old_text = forward_lines(lines);
      new_text = kind == 1 ? reversed_lines(lines) : scattered_lines(lines);
    }
    write_file(dir.file("old"), old_text);
    write_file(dir.file("new"), new_text);
  }
  BenchDir dir;
  std::string old_text;
  std::string new_text;
};

void BM_DiffScript(benchmark::State& state) {
  const DiffPair pair(state.range(0), state.range(1));
  for (auto _ : state) {
    const qel::edit::DiffScript script(pair.old_text, pair.new_text, qel::edit::kEditDiffContext);
    auto detail = qel::edit::render_diff_detail(script);
    auto patch = qel::edit::unified_patch(script, "sample.cpp", "sample.cpp");
    benchmark::DoNotOptimize(detail);
    benchmark::DoNotOptimize(patch);
  }
}

void BM_GnuDiff(benchmark::State& state) {
  const DiffPair pair(state.range(0), state.range(1));
  const std::string command =
      "diff -U4 '" + pair.dir.file("old") + "' '" + pair.dir.file("new") + "'";
  for (auto _ : state) {
    std::string patch = run_command(command);
    benchmark::DoNotOptimize(patch);
  }
}

BENCHMARK(BM_EditCall)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainProgram)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FailingEdit)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiffScript)->Args({100000, 0})->Args({1000000, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GnuDiff)->Args({100000, 0})->Args({1000000, 0})->Unit(benchmark::kMillisecond);
// Whole rewrites, where the search reaches its work bound: about a second
// per run, so once is enough.
BENCHMARK(BM_DiffScript)
    ->Args({65536, 1})
    ->Args({65536, 2})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(1);
BENCHMARK(BM_GnuDiff)
    ->Args({65536, 1})
    ->Args({65536, 2})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(1);

// Keeps the median (or the single) real time of every run by its name.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool single = run.run_type == Run::RT_Iteration;
      if (single || run.aggregate_name == "median") {
        times_[run.run_name.str()] = run.GetAdjustedRealTime();
      }
    }
  }

  void print_ratio(const std::string& what, const std::string& ours, const std::string& theirs,
                   double target) const {
    auto a = find(ours);
    auto b = find(theirs);
    if (a == times_.end() || b == times_.end() || b->second <= 0) return;
    const double ratio = a->second / b->second;
    std::printf("%-44s %10.1f ms / %10.1f ms = %5.2f (target %.1f)%s\n", what.c_str(), a->second,
                b->second, ratio, target, ratio <= target ? "" : "  OVER");
  }

 private:
  // The run of that name, or of a name that continues it with "/".
  std::map<std::string, double>::const_iterator find(const std::string& name) const {
    auto found = times_.lower_bound(name);
    if (found != times_.end() && (found->first == name || found->first.starts_with(name + "/"))) {
      return found;
    }
    return times_.end();
  }

  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // Medians of interleaved runs unless the command line asks otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=5";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  bool chosen = false;
  for (int i = 1; i < argc; ++i) {
    chosen = chosen || std::string(argv[i]).starts_with("--benchmark_repetitions");
  }
  if (!chosen) {
    args.push_back(repetitions.data());
    args.push_back(interleave.data());
    args.push_back(aggregates.data());
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  for (const char* lines : {"1000", "100000", "1000000"}) {
    reporter.print_ratio(std::string("edit call / plain program, ") + lines + " lines",
                         std::string("BM_EditCall/") + lines,
                         std::string("BM_PlainProgram/") + lines, 1.2);
  }
  for (const char* lines : {"100000", "1000000"}) {
    reporter.print_ratio(std::string("diff / GNU diff -U4, one edit in ") + lines + " lines",
                         std::string("BM_DiffScript/") + lines + "/0",
                         std::string("BM_GnuDiff/") + lines + "/0", 1.5);
  }
  reporter.print_ratio("diff / GNU diff -U4, 65536 lines reversed", "BM_DiffScript/65536/1",
                       "BM_GnuDiff/65536/1", 1.5);
  reporter.print_ratio("diff / GNU diff -U4, 65536 lines scattered", "BM_DiffScript/65536/2",
                       "BM_GnuDiff/65536/2", 1.5);
  benchmark::Shutdown();
  return 0;
}
