#pragma once
// A host process of its own for figures of what a plug-in holds: the
// program qel_peak_host loads a plug-in, makes a list of tool calls and
// reports how far its peak resident size rose over them. Measured in a
// process of its own, the figure holds nothing of the test or benchmark
// that asked for it. Link the target qel_harness_peak, and list
// qel_peak_host among the suite's programs.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel/json/value.hpp"
#include "qel/result.hpp"

namespace qel::harness::testing {

struct PeakCall {
  uint32_t status = 0;  // as ToolOutcome's
  std::string text;     // its first 4096 bytes
};

struct PeakReport {
  std::vector<PeakCall> calls;
  // How far the peak resident size rose above the resident size after the
  // first call, which warms up (opens connections, fills caches): what the
  // later calls cost at their worst moment.
  uint64_t growth_kib = 0;
};

struct PeakRun {
  std::string program;  // the path of qel_peak_host
  std::string plugin;
  // [{"tool": name, "arguments": {...}}, ...], at least one; a step
  // {"idle_ms": N} instead waits that long, as a host between turns, and
  // reports no call.
  json::Value calls;
  // Set in the host's environment (and so its servers').
  std::vector<std::pair<std::string, std::string>> environment;
};

// Runs the host to its end (at most ten minutes). Error: the host could not
// run, failed, saw an ownership breach (its text names them) or printed no
// report.
[[nodiscard]] Result<PeakReport> run_peak_host(const PeakRun& run);

// For a benchmark of what a peer's flood costs: makes the same calls
// without the flood and with it (`run(false)`, then `run(true)`) and prints
// the growth of each and the share of the bytes sent that the host held at
// its peak. Returns the benchmark's exit code: 1, with the reason on
// stderr, when a run or one of its calls failed (the figure would then
// measure something else).
[[nodiscard]] int report_flood_growth(const char* what, uint64_t sent_bytes,
                                      const std::function<Result<PeakReport>(bool flooded)>& run);

}  // namespace qel::harness::testing
