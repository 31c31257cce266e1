// Time per codemode execution: an empty script, a script of 100 tool calls,
// and a loop of 10^7 additions compared with the same loop run by the bare
// engine's interpreter (built from the same sources), in one run. Both
// loop figures have their empty-script time taken off, so process start and
// set-up cost do not count.
//   qel_codemode_bench [repetitions]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "qel/harness/host.hpp"
#include "qel/platform/process.hpp"
#include "tool_program_host.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using qel::codemode::testing::ToolProgramHost;
using qel::json::Value;

double median_ms(int repetitions, const std::function<void()>& body) {
  std::vector<double> times;
  for (int i = 0; i < repetitions; ++i) {
    const auto started = Clock::now();
    body();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

const char* kLoop = "let s = 0; for (let i = 0; i < 10000000; i++) s += i;";

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  ToolProgramHost service;
  qel::harness::Host host(service.options());
  auto loaded = host.load(QEL_CODEMODE_PATH);
  if (!loaded || *loaded != 0) {
    std::fprintf(stderr, "cannot load the codemode plug-in\n");
    return 1;
  }
  qel::harness::CallContext context;
  context.runtime_key = service.runtime_key;
  // Polled as a host's event loop would, not at the harness's default pace.
  context.poll_pause = std::chrono::microseconds(50);
  bool failed = false;
  auto execute = [&](const std::string& code) {
    auto outcome = host.call_tool("codemode", {{"code", code}, {"timeoutMs", 120000}}, context);
    if (!outcome || outcome->status != 1 ||
        outcome->text.find("\"status\":\"completed\"") == std::string::npos) {
      failed = true;
    }
  };
  const std::string script_path = "codemode_bench_loop.js";
  auto qjs = [&](const std::string& code) {
    std::ofstream(script_path) << code << "\n";
    qel::platform::Command command;
    command.program = QEL_QJS_PATH;
    command.args = {script_path};
    auto child = qel::platform::start(command);
    if (!child) {
      failed = true;
      return;
    }
    auto status = child->wait();
    if (!status || *status != 0) failed = true;
  };

  const double empty = median_ms(repetitions, [&] { execute("return 1;"); });
  const double calls = median_ms(repetitions, [&] {
    execute("for (let i = 0; i < 100; i++) await tools.echo({i}); return 1;");
  });
  const double loop = median_ms(repetitions, [&] { execute(std::string(kLoop) + " return s;"); });
  const double bare_empty = median_ms(repetitions, [&] { qjs("1;"); });
  const double bare_loop = median_ms(repetitions, [&] { qjs(kLoop); });
  std::remove(script_path.c_str());
  if (failed) {
    std::fprintf(stderr, "a benchmark run failed\n");
    return 1;
  }
  const double ratio = (loop - empty) / std::max(0.001, bare_loop - bare_empty);
  std::printf("codemode empty script:        %8.2f ms (target < 5 ms)\n", empty);
  std::printf("codemode 100 tool calls:      %8.2f ms\n", calls);
  std::printf("codemode 10^7 additions:      %8.2f ms (%.2f ms of loop)\n", loop, loop - empty);
  std::printf("bare engine 10^7 additions:   %8.2f ms (%.2f ms of loop)\n", bare_loop,
              bare_loop - bare_empty);
  std::printf("loop ratio codemode / bare:   %8.2f (target <= 1.2)\n", ratio);
  return 0;
}
