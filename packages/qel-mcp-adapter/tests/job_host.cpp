// A host of its own for the tests of what outlives it: loads the plug-in,
// opens the connection to server "fx" of a configuration with one call,
// prints "ready", then either ends with exit() and no teardown event
// ("exit") or waits to be killed ("wait").
//   qel_mcp_job_host PLUGIN CONFIG exit|wait
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "qel/harness/host.hpp"
#include "qel/json/json.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  // Never destroyed: the plug-in is neither unloaded nor told of the end.
  // Held from a static, so that a leak check at exit sees it still in use.
  static auto* host = new qel::harness::Host();
  auto loaded = host->load(argv[1]);
  if (!loaded || *loaded != 0) return 3;
  qel::json::Value arguments = qel::json::Value::object();
  arguments["configPath"] = argv[2];
  arguments["server"] = "fx";
  arguments["tool"] = "echo";
  auto outcome = host->call_tool("mcp_call", arguments);
  if (!outcome || outcome->status != 1) {
    std::fprintf(stderr, "%s\n", outcome ? outcome->text.c_str() : outcome.error().c_str());
    return 4;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  if (std::string(argv[3]) == "exit") std::exit(0);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
