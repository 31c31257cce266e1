// qel-harness: runs one plug-in by hand in the stand-in host and prints what
// happens as JSON lines.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli/options.hpp"
#include "cli/verbs.hpp"
#include "qel/harness/child_mode.hpp"
#include "qel/harness/host.hpp"

int main(int argc, char** argv) {
  using namespace qel::harness::cli;
  if (auto code = qel::harness::run_child_mode_if_asked(argc, argv)) return *code;
  try {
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
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qel-harness: %s\n", e.what());
    return kExitError;
  }
}
