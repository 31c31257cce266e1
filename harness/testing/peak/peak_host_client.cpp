/*
 * Runs a separate host program over a list of plug-in calls, reads the JSON report it prints, and
 * turns two such runs into one line of memory growth per byte sent. report_flood_growth calls its
 * callback first without the flood and then with it, so the first run is the baseline taken off
 * the second. Failures travel as Result errors as far as report_flood_growth, which prints them
 * and answers 1.
 */
#include <chrono>
#include <cstdio>

#include "qel/harness/peak_host.hpp"
#include "qel/json/json.hpp"
#include "qel/platform/process.hpp"
#include "qel/platform/run.hpp"

namespace qel::harness::testing {

Result<PeakReport> run_peak_host(const PeakRun& run) {
  platform::Command command;
  command.program = run.program;
  command.args = {run.plugin, json::write(run.calls)};
  for (const auto& [name, value] : run.environment) {
    command.environment_changes.emplace_back(name, value);
  }
  auto child = platform::start(command);
  if (!child) return child.error_in("start " + run.program);
  platform::RunOptions options;
  options.timeout = std::chrono::minutes(10);
  auto outcome = platform::run_to_exit(*child, options);
  if (!outcome) return outcome.error_in("run " + run.program);
  // An end other than a normal exit counts as failure even if exit_code reads 0.
  if (outcome->end != platform::RunEnd::kExited || outcome->exit_code != 0) {
    return fail("the peak host failed (exit " + std::to_string(outcome->exit_code) +
                "): " + outcome->err.bytes);
  }
  auto printed = json::parse(outcome->out.bytes);
  if (!printed || !printed->is_object()) return fail("the peak host printed no report");
  PeakReport report;
  for (const json::Value& call : printed->value("calls", json::Value::array())) {
    report.calls.push_back(PeakCall{call.value("status", 0u), call.value("text", "")});
  }
  const uint64_t resident = printed->value("resident_kib", uint64_t{0});
  const uint64_t peak = printed->value("peak_kib", uint64_t{0});
  // Both values are unsigned, so a peak at or below the resident size has to give 0 instead of
  // wrapping round. A peak of 5000 over a resident 3000 gives 2000.
  report.growth_kib = peak > resident ? peak - resident : 0;
  return report;
}

int report_flood_growth(const char* what, uint64_t sent_bytes,
                        const std::function<Result<PeakReport>(bool flooded)>& run) {
  std::vector<PeakReport> reports;
  // The order matters: reports[0] is read below as the run without the flood and reports[1] as the
  // one with it.
  for (const bool flooded : {false, true}) {
    auto report = run(flooded);
    if (!report) {
      std::fprintf(stderr, "%s: %s\n", what, report.error().c_str());
      return 1;
    }
    for (const PeakCall& call : report->calls) {
      if (call.status == 1) continue;
      std::fprintf(stderr, "%s: a call failed: %s\n", what, call.text.c_str());
      return 1;
    }
    reports.push_back(std::move(*report));
  }
  // With 8 MiB sent and growths of 6 MiB and 2 MiB, the last figure is (6 - 2) / 8 = 0.500. It can
  // be negative when the baseline grew more.
  const double sent_mib = static_cast<double>(sent_bytes) / (1 << 20);
  const double without_mib = static_cast<double>(reports[0].growth_kib) / 1024;
  const double with_mib = static_cast<double>(reports[1].growth_kib) / 1024;
  std::printf(
      "%s: %.1f MiB sent; host peak resident growth %.1f MiB, %.1f MiB without them; "
      "held %.3f of each byte sent\n",
      what, sent_mib, with_mib, without_mib,
      sent_mib > 0 ? (with_mib - without_mib) / sent_mib : 0.0);
  return 0;
}

}  // namespace qel::harness::testing
