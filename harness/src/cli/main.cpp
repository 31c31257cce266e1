// qel-harness: runs one plug-in by hand in the stand-in host and prints what
// happens as JSON lines.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli/options.hpp"
#include "cli/standard_streams.hpp"
#include "cli/verbs.hpp"
#include "qel/harness/child_mode.hpp"
#include "qel/harness/host.hpp"

namespace {

using namespace qel::harness::cli;

int run(int argc, char** argv) {
  auto options = parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::fprintf(stderr, "qel-harness: %s (qel-harness --help shows the usage)\n",
                 options.error().c_str());
    return kExitUsage;
  }
  const int code = run_verb(*options);
  // A plug-in thread may call into a host of the run after the run ended.
  if (code == kExitOk && qel::harness::end_process_on_late_call(kExitBreach) != 0)
    return kExitBreach;
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = qel::harness::run_child_mode_if_asked(argc, argv)) return *code;
  hold_closed_standard_streams();
  qel::harness::report_plugin_process_end();
  int code = kExitError;
  try {
    code = run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qel-harness: %s\n", e.what());
  }
  // What could not be written is a failure; a usage error stays one.
  if (auto failure = standard_output_failure()) {
    std::fprintf(stderr, "qel-harness: %s\n", failure->c_str());
    if (code != kExitUsage) code = kExitError;
  }
  qel::harness::end_plugin_process_watch();
  return code;
}
