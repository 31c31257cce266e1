// qel_mcp_flood_bench LINES MIB [IDLE_MS]: what answers nobody waits for
// cost the host. The project's stdio fixture server answers one call, then
// writes LINES answers of MIB MiB of small values each to ids nobody asked
// for, while the host idles IDLE_MS (default 3000) as between turns; then
// one more call. Prints the host's peak resident growth with the flood
// against the same calls without it. The figures inform, they do not fail
// the run.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "qel/harness/peak_host.hpp"
#include "qel/json/json.hpp"

namespace {

using qel::json::Value;
namespace peak = qel::harness::testing;

qel::Result<peak::PeakReport> run_flood(const std::string& config, int lines, uint64_t bytes,
                                        int idle_ms) {
  auto call = [&](const std::string& tool, Value arguments) {
    Value call_arguments = {{"configPath", config}, {"server", "fx"}, {"tool", tool}};
    call_arguments["arguments"] = std::move(arguments);
    return Value{{"tool", "mcp_call"}, {"arguments", std::move(call_arguments)}};
  };
  const Value calls =
      Value::array({call("echo", Value::object()),
                    call("flood_answers", Value{{"count", lines}, {"bytes", bytes}}),
                    Value{{"idle_ms", idle_ms}}, call("echo", Value::object())});
  return peak::run_peak_host({QEL_PEAK_HOST_PATH, QEL_MCP_ADAPTER_PATH, calls, {}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: qel_mcp_flood_bench LINES MIB [IDLE_MS]\n");
    return 2;
  }
  const int lines = std::atoi(argv[1]);
  const uint64_t bytes = std::strtoull(argv[2], nullptr, 10) << 20;
  const int idle_ms = argc > 3 ? std::atoi(argv[3]) : 3000;
  const std::string config =
      (std::filesystem::temp_directory_path() / "qel-mcp-flood-bench.json").string();
  Value server = {{"command", "python3"}, {"args", Value::array({QEL_MCP_STDIO_FIXTURE})}};
  std::ofstream(config) << qel::json::write(Value{{"mcpServers", {{"fx", server}}}});
  const int code = peak::report_flood_growth(
      "MCP stdio answers nobody waits for", lines * bytes,
      [&](bool flooded) { return run_flood(config, flooded ? lines : 0, bytes, idle_ms); });
  std::filesystem::remove(config);
  return code;
}
