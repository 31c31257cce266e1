// qel-harness: runs one plug-in by hand in the stand-in host and prints what
// happens as JSON lines.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli/options.hpp"
#include "cli/verbs.hpp"
#include "qel/harness/child_mode.hpp"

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
    return run_verb(*options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qel-harness: %s\n", e.what());
    return kExitError;
  }
}
