// Sequential mcp_call echo calls of the everything server over stdio
// through the plug-in, against the same calls made in the same run by a
// client written with the official SDK. Prints both and their ratio; the
// figures inform, they do not fail the run. Argument: the number of calls
// (default 1000).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "qel/harness/host.hpp"
#include "qel/json/json.hpp"
#include "qel/platform/process.hpp"
#include "qel/platform/run.hpp"

namespace {

using qel::json::Value;

std::string peers_dir() {
  if (const char* dir = std::getenv("QEL_MCP_PEERS")) return dir;
  return QEL_MCP_PEERS_DEFAULT;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::string peers = peers_dir();
  const std::string config =
      (std::filesystem::temp_directory_path() / "qel-mcp-bench.json").string();
  Value server = Value::object();
  server["command"] = "node";
  server["args"] = Value::array(
      {peers + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js", "stdio"});
  Value root = Value::object();
  root["mcpServers"]["everything"] = server;
  std::ofstream(config) << qel::json::write(root);

  qel::harness::Host host;
  auto loaded = host.load(QEL_MCP_ADAPTER_PATH);
  if (!loaded || *loaded != 0) {
    std::fprintf(stderr, "cannot load the plug-in\n");
    return 1;
  }
  Value arguments = Value::object();
  arguments["configPath"] = config;
  arguments["server"] = "everything";
  arguments["tool"] = "echo";
  arguments["arguments"] = Value{{"message", "warm-up"}};
  auto warm = host.call_tool("mcp_call", arguments);
  if (!warm || warm->status != 1) {
    std::fprintf(stderr, "warm-up call failed: %s\n",
                 warm ? warm->text.c_str() : warm.error().c_str());
    return 1;
  }
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    arguments["arguments"]["message"] = "call " + std::to_string(i);
    auto done = host.call_tool("mcp_call", arguments);
    if (!done || done->status != 1) {
      std::fprintf(stderr, "call %d failed\n", i);
      return 1;
    }
  }
  const double plugin_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  Value close = Value::object();
  close["configPath"] = config;
  close["server"] = "everything";
  close["action"] = "close";
  (void)host.call_tool("mcp_list", close);

  qel::platform::Command baseline;
  baseline.program = "node";
  baseline.args = {QEL_MCP_SDK_CLIENT, peers, std::to_string(calls)};
  baseline.stderr_to = qel::platform::OutputTo::kInherit;
  auto child = qel::platform::start(baseline);
  if (!child) {
    std::fprintf(stderr, "cannot start the baseline: %s\n", child.error().c_str());
    return 1;
  }
  qel::platform::RunOptions options;
  options.timeout = std::chrono::minutes(5);
  auto outcome = qel::platform::run_to_exit(*child, options);
  if (!outcome) {
    std::fprintf(stderr, "baseline failed: %s\n", outcome.error().c_str());
    return 1;
  }
  const double sdk_ms = std::atof(outcome->out.bytes.c_str());
  std::printf("%d sequential echo calls over stdio\n", calls);
  std::printf("  plug-in (mcp_call, with discovery per call): %.1f ms (%.3f ms per call)\n",
              plugin_ms, plugin_ms / calls);
  std::printf("  official SDK client (callTool):              %.1f ms (%.3f ms per call)\n", sdk_ms,
              sdk_ms / calls);
  std::printf("  ratio plug-in / SDK: %.2f\n", sdk_ms > 0 ? plugin_ms / sdk_ms : 0.0);
  std::filesystem::remove(config);
  return 0;
}
