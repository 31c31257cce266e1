// Sequential mcp_call echo calls of the everything server over stdio
// through the plug-in, against the same calls made in the same run by a
// client written with the official SDK. Prints both and their ratio; the
// figures inform, they do not fail the run. Argument: the number of calls
// (default 1000).
//
// The calls are driven through the plug-in's entry the way a host's event
// loop would: start, then poll with a short pause until the answer is
// final. Every mcp_call lists the server's tools before calling, so the
// SDK client is also timed making the same two requests per call.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_support.hpp"

using qel::json::Value;
using qel::mcp::bench::drive_call;
using qel::mcp::bench::sdk_client_ms;

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::string peers = qel::mcp::bench::peers_dir();
  const std::string config = qel::mcp::bench::write_config(
      "qel-mcp-bench.json", "everything",
      Value::array({peers + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js",
                    "stdio"}));
  qel::harness::Host host;
  if (!qel::mcp::bench::load_adapter(host)) return 1;
  Value arguments = Value::object();
  arguments["configPath"] = config;
  arguments["server"] = "everything";
  arguments["tool"] = "echo";
  arguments["arguments"] = Value{{"message", "warm-up"}};
  // The first call starts the server and leaves its connection open for the timed ones.
  if (!drive_call(host, "mcp_call", arguments)) {
    std::fprintf(stderr, "warm-up call failed\n");
    return 1;
  }
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    arguments["arguments"]["message"] = "call " + std::to_string(i);
    if (!drive_call(host, "mcp_call", arguments)) {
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
  qel::harness::CallContext same_session;
  same_session.session_id = "bench";
  (void)host.call_tool("mcp_list", close, same_session);

  const double sdk_ms = sdk_client_ms(peers, calls, "call");
  const double sdk_same_ms = sdk_client_ms(peers, calls, "list-and-call");
  if (sdk_ms < 0 || sdk_same_ms < 0) return 1;
  auto per_call = [calls](double ms) { return ms / calls; };
  std::printf("%d sequential echo calls over stdio\n", calls);
  std::printf("  plug-in (mcp_call: tools/list + tools/call): %8.1f ms (%.3f ms per call)\n",
              plugin_ms, per_call(plugin_ms));
  std::printf("  SDK client (callTool):                       %8.1f ms (%.3f ms per call)\n",
              sdk_ms, per_call(sdk_ms));
  std::printf("  SDK client (listTools + callTool):           %8.1f ms (%.3f ms per call)\n",
              sdk_same_ms, per_call(sdk_same_ms));
  std::printf("  ratio plug-in / SDK callTool:                %.2f\n",
              sdk_ms > 0 ? plugin_ms / sdk_ms : 0.0);
  std::printf("  ratio plug-in / SDK listTools + callTool:    %.2f\n",
              sdk_same_ms > 0 ? plugin_ms / sdk_same_ms : 0.0);
  std::filesystem::remove(config);
  return 0;
}
