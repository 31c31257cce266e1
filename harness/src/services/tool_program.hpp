#pragma once
// How ToolProgram loads the plug-ins whose tools it offers, for the command
// line to try them before the first step.
#include <cstdint>
#include <string>
#include <vector>

#include "qel/harness/host.hpp"
#include "qel/result.hpp"

namespace qel::harness::services {

// Loads the plug-ins into the host in order: for each, the value its
// qel_plugin_register answered, or why it did not load.
std::vector<Result<uint32_t>> load_tool_program_plugins(Host& host,
                                                        const std::vector<std::string>& paths);

}  // namespace qel::harness::services
