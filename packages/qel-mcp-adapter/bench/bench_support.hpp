#pragma once
// What the MCP benchmarks share: where the npm peers are, the configuration
// of their one server, the plug-in loaded into the stand-in host, one tool
// call driven through it as a host's event loop would, and the timed run of
// the official SDK's client (sdk_client.mjs) they are compared with.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qel/harness/host.hpp"
#include "qel/json/json.hpp"
#include "qel/platform/process.hpp"
#include "qel/platform/run.hpp"

namespace qel::mcp::bench {

inline std::string peers_dir() {
  if (const char* dir = std::getenv("QEL_MCP_PEERS")) return dir;
  return QEL_MCP_PEERS_DEFAULT;
}

// Writes, as `file` in the temporary folder, a configuration whose one
// server `name` is node started with `args`; its path.
inline std::string write_config(const char* file, const char* name, json::Value args) {
  const std::string path = (std::filesystem::temp_directory_path() / file).string();
  json::Value server = json::Value::object();
  server["command"] = "node";
  server["args"] = std::move(args);
  json::Value root = json::Value::object();
  root["mcpServers"][name] = std::move(server);
  std::ofstream(path) << json::write(root);
  return path;
}

// Loads the plug-in into `host`; false, and why on standard error, when it cannot.
inline bool load_adapter(qel::harness::Host& host) {
  auto loaded = host.load(QEL_MCP_ADAPTER_PATH);
  if (loaded && *loaded == 0) return true;
  std::fprintf(stderr, "cannot load the plug-in\n");
  return false;
}

// One call of `tool` driven as a host's event loop would: polls a short
// pause apart. True when it ended with success.
inline bool drive_call(qel::harness::Host& host, const char* tool, const json::Value& arguments) {
  qel::harness::CallContext context;
  context.session_id = "bench";
  context.poll_pause = std::chrono::microseconds(50);
  auto done = host.call_tool(tool, arguments, context);
  return done && done->status == 1;
}

// Milliseconds the SDK client took for `count` requests in `mode`, against
// `server`: a script for node and the arguments it takes after the peers
// directory (none: the everything server); -1 on failure.
inline double sdk_client_ms(const std::string& peers, int count, const char* mode,
                            const std::vector<std::string>& server = {}) {
  qel::platform::Command baseline;
  baseline.program = "node";
  baseline.args = {QEL_MCP_SDK_CLIENT, peers, std::to_string(count), mode};
  baseline.args.insert(baseline.args.end(), server.begin(), server.end());
  baseline.stderr_to = qel::platform::OutputTo::kInherit;
  auto child = qel::platform::start(baseline);
  if (!child) {
    std::fprintf(stderr, "cannot start the baseline: %s\n", child.error().c_str());
    return -1;
  }
  qel::platform::RunOptions options;
  options.timeout = std::chrono::minutes(5);
  auto outcome = qel::platform::run_to_exit(*child, options);
  if (!outcome) {
    std::fprintf(stderr, "baseline failed: %s\n", outcome.error().c_str());
    return -1;
  }
  return std::atof(outcome->out.bytes.c_str());
}

}  // namespace qel::mcp::bench
