#pragma once
// The command line of qel-harness.
#include <string>
#include <vector>

#include "qel/harness/host.hpp"
#include "qel/result.hpp"

namespace qel::harness::cli {

struct Options {
  std::string verb;
  std::vector<std::string> positional;  // after the verb: plug-in path first
  HostOptions host;
  std::string dialog_script_path;
  std::string cwd;
};

// A failure here is a usage error.
Result<Options> parse_options(const std::vector<std::string>& args);

const char* usage_text();

}  // namespace qel::harness::cli
