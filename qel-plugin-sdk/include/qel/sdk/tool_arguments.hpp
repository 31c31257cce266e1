#pragma once
// A tool call's arguments as the host hands them to start.
#include "qel/json/json.hpp"
#include "qel/sdk/abi.hpp"

namespace qel::sdk {

// Copies the arguments lossily, hands the host's buffer back through
// `free_arguments` (nullable; not called for an empty text) before any
// parsing, and parses the copy. A text that is not JSON gives JSON null.
json::Value take_tool_arguments(const abi::HostStr* arguments_json, abi::QelFreeFn free_arguments);

}  // namespace qel::sdk
