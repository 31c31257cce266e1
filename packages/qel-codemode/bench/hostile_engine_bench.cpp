// What an engine process that writes its own frames costs the host, for
// each kind of frame that once cost it far more than its bytes: the bytes
// the engine sent, the host's resident growth and CPU time, and the run's
// wall time, against an honest run in the same process whose outcome is as
// large as an honest engine's gets (a result of 1 MiB of text). The ratio
// is the hostile run's growth over the honest one's; the figures inform,
// they fail nothing.
//   qel_codemode_hostile_bench [repetitions]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "qel/harness/host.hpp"
#include "tool_program_host.hpp"
#include "wire_probe_steps.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using qel::codemode::testing::filled_frame;
using qel::codemode::testing::honest_outcome;
using qel::codemode::testing::outcome_frame;
using qel::codemode::testing::outcome_text_with_result;
using qel::codemode::testing::resident_growth;
using qel::codemode::testing::ToolProgramHost;
using qel::codemode::testing::wire_probe;
using qel::json::Value;

double cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

struct Case {
  const char* name;
  Value steps;
  double sent_mib;  // what the engine writes when nothing stops it
};

struct Figures {
  double growth_mib = 0;
  double cpu_ms = 0;
  double wall_ms = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  ToolProgramHost service;
  qel::harness::Host host(service.options());
  auto loaded = host.load(QEL_CODEMODE_PROBES_PATH);
  if (!loaded || *loaded != 0) {
    std::fprintf(stderr, "cannot load the codemode test build\n");
    return 1;
  }
  qel::harness::CallContext context;
  context.runtime_key = service.runtime_key;
  std::string last_error;
  auto run = [&](const Value& steps) {
    Figures figures;
    const double cpu_before = cpu_ms();
    const auto started = Clock::now();
    figures.growth_mib =
        static_cast<double>(resident_growth([&] {
          auto outcome = host.call_tool(
              "codemode", {{"code", wire_probe(steps)}, {"timeoutMs", 60000}}, context);
          last_error = !outcome ? outcome.error() : outcome->text.substr(0, 160);
        })) /
        (1 << 20);
    figures.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    figures.cpu_ms = cpu_ms() - cpu_before;
    return figures;
  };
  // The median of each figure over the repetitions.
  auto measure = [&](const Value& steps) {
    std::vector<Figures> all;
    for (int i = 0; i < repetitions; ++i) all.push_back(run(steps));
    auto median = [&](double Figures::*field) {
      std::vector<double> values;
      for (const Figures& figures : all) values.push_back(figures.*field);
      std::sort(values.begin(), values.end());
      return values[values.size() / 2];
    };
    return Figures{median(&Figures::growth_mib), median(&Figures::cpu_ms),
                   median(&Figures::wall_ms)};
  };
  (void)run(Value::array({outcome_frame(honest_outcome())}));  // starts the engine server

  // A script's text is at most 64 KiB: the probe makes the large texts.
  const Figures honest = measure(Value::array(
      {filled_frame("o", outcome_text_with_result(R"("$fill")"), "a", (size_t{1} << 20) - 2)}));
  std::printf(
      "honest outcome of a 1 MiB result: sent 1.0 MiB, host +%.1f MiB, %.0f CPU-ms, %.0f ms\n",
      honest.growth_mib, honest.cpu_ms, honest.wall_ms);

  // The host's own CPU while a run waits, for the byte-by-byte writer's.
  const Figures idle =
      measure(Value::array({qel::codemode::testing::sleep_for(std::chrono::milliseconds(1000)),
                            outcome_frame(honest_outcome())}));
  std::printf("an engine that sleeps 1 s: host %.0f CPU-ms, %.0f ms\n", idle.cpu_ms, idle.wall_ms);
  Value trickled = filled_frame("o", outcome_text_with_result(R"("$fill")"), "a", size_t{64} << 10);
  trickled["bytesPerWrite"] = 1;
  const std::vector<Case> cases = {
      {"256 log entries of a 380 KiB level",
       Value::array({{{"repeat", 256},
                      {"steps", Value::array({filled_frame("l", R"({"level":"$fill","text":""})",
                                                           "x", size_t{380} << 10)})}},
                     outcome_frame(honest_outcome())}),
       256 * 380.0 / 1024},
      {"an outcome whose result is 3 MiB of {}",
       Value::array(
           {filled_frame("o", outcome_text_with_result("[$fill{}]"), "{},", size_t{1} << 20)}),
       3.0},
      {"an outcome of 64 KiB written one byte at a time", Value::array({trickled}), 0.0625},
  };
  for (const Case& c : cases) {
    const Figures figures = measure(c.steps);
    std::printf(
        "%s: sent %.1f MiB, host +%.1f MiB (%.2f times the honest outcome's), %.0f CPU-ms, %.0f "
        "ms\n",
        c.name, c.sent_mib, figures.growth_mib,
        honest.growth_mib > 0 ? figures.growth_mib / honest.growth_mib : 0.0, figures.cpu_ms,
        figures.wall_ms);
    std::printf("  answered: %s\n", last_error.c_str());
  }
  return 0;
}
