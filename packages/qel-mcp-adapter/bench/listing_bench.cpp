// Listings of a server with many tools (mcp_list over stdio) through the
// plug-in, against the same listings made in the same run by a client
// written with the official SDK (listTools). Prints both and their ratio;
// the figures inform, they do not fail the run. Arguments: the number of
// listings (default 20) and of the server's tools (default 10000).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_support.hpp"

using qel::json::Value;
using qel::mcp::bench::drive_call;

int main(int argc, char** argv) {
  const int listings = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string tools = argc > 2 ? argv[2] : "10000";
  const std::string peers = qel::mcp::bench::peers_dir();
  const std::string config =
      qel::mcp::bench::write_config("qel-mcp-listing-bench.json", "many",
                                    Value::array({QEL_MCP_MANY_TOOLS_SERVER, peers, tools}));
  qel::harness::Host host;
  if (!qel::mcp::bench::load_adapter(host)) return 1;
  Value arguments = Value::object();
  arguments["configPath"] = config;
  arguments["server"] = "many";
  // The first listing starts the server and leaves its connection open for the timed ones.
  if (!drive_call(host, "mcp_list", arguments)) {
    std::fprintf(stderr, "warm-up listing failed\n");
    return 1;
  }
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < listings; ++i) {
    if (!drive_call(host, "mcp_list", arguments)) {
      std::fprintf(stderr, "listing %d failed\n", i);
      return 1;
    }
  }
  const double plugin_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  Value close = arguments;
  close["action"] = "close";
  (void)drive_call(host, "mcp_list", close);
  std::filesystem::remove(config);

  const double sdk_ms =
      qel::mcp::bench::sdk_client_ms(peers, listings, "list", {QEL_MCP_MANY_TOOLS_SERVER, tools});
  if (sdk_ms < 0) return 1;
  std::printf("%d listings of %s tools over stdio\n", listings, tools.c_str());
  std::printf("  plug-in (mcp_list):     %8.1f ms (%.2f ms per listing)\n", plugin_ms,
              plugin_ms / listings);
  std::printf("  SDK client (listTools): %8.1f ms (%.2f ms per listing)\n", sdk_ms,
              sdk_ms / listings);
  std::printf("  ratio plug-in / SDK:    %.2f\n", sdk_ms > 0 ? plugin_ms / sdk_ms : 0.0);
  return 0;
}
