// codegraph_status calls through the plug-in against the real code-indexing
// program, and the same steps (sync, serve, the MCP exchange, close) driven
// directly in the same run. The two kinds of call alternate, so that a
// change in the machine's load falls on both. Prints both totals and their
// ratio; the figures inform, they do not fail the run. Argument: the number
// of calls of each kind (default 10).
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "qel/harness/host.hpp"
#include "qel/json/json.hpp"
#include "qel/platform/process.hpp"
#include "qel/platform/run.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using qel::json::Value;

std::string peer_bin() {
  const char* dir = std::getenv("QEL_CODEGRAPH_PEER");
  return std::string(dir != nullptr ? dir : QEL_CODEGRAPH_PEER_DEFAULT) + "/node_modules/.bin";
}

constexpr auto kPollPause = std::chrono::microseconds(200);

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Set when a call through the plug-in hit its session limit: on a busy
// machine the program's own start-up can take that long, and then there is
// nothing to measure.
bool g_session_timed_out = false;

// The exit code ctest reads as "skipped".
constexpr int kSkipped = 77;

// One codegraph_status call through the entry, as a host's loop drives it.
bool plugin_call(qel::harness::Host& host, const std::string& arguments) {
  auto token = host.start("codegraph_status", arguments);
  if (!token || *token == 0) return false;
  for (;;) {
    auto answer = host.poll("codegraph_status", *token);
    if (!answer) return false;
    if (answer->status != 0) {
      (void)host.release("codegraph_status", *token);
      if (answer->status != 1) {
        std::fprintf(stderr, "plug-in call: %s\n", answer->text.c_str());
        if (answer->text.rfind("CodeGraph MCP session timed out", 0) == 0)
          g_session_timed_out = true;
      }
      return answer->status == 1;
    }
    std::this_thread::sleep_for(kPollPause);
  }
}

// Reads lines from `fd` until one holds `"id":<id>,`.
bool read_reply(int fd, std::string& pending, int id) {
  const std::string marker = "\"id\":" + std::to_string(id) + ",";
  std::array<char, 8192> buffer;
  for (;;) {
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const bool found = pending.substr(0, end).find(marker) != std::string::npos;
      pending.erase(0, end + 1);
      if (found) return true;
    }
    auto got = qel::platform::read_some(fd, buffer);
    if (!got || *got == 0) return false;
    pending.append(buffer.data(), *got);
  }
}

// The same steps without the plug-in.
bool direct_call(const std::string& program, const std::string& dir) {
  qel::platform::Command sync;
  sync.program = program;
  sync.args = {"sync", dir};
  sync.working_directory = dir;
  auto syncing = qel::platform::start(sync);
  if (!syncing) return false;
  auto synced = qel::platform::run_to_exit(*syncing, {});
  if (!synced || synced->exit_code != 0) return false;

  qel::platform::Command serve;
  serve.program = program;
  serve.args = {"serve", "--mcp", "--path", dir};
  serve.working_directory = dir;
  serve.stdin_from = qel::platform::StdinFrom::kPipe;
  serve.stderr_to = qel::platform::OutputTo::kNullDevice;
  auto server = qel::platform::start(serve);
  if (!server) return false;
  const int in = server->stdin_pipe().get();
  const int out = server->stdout_pipe().get();
  std::string pending;
  const std::string uri = "file://" + dir;
  bool ok =
      qel::platform::write_all(
          in,
          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","rootUri":")" +
              uri + R"(","workspaceFolders":[{"uri":")" + uri +
              R"(","name":"bench"}],"capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
              "\n")
          .ok() &&
      read_reply(out, pending, 1) &&
      qel::platform::write_all(in,
                               "{\"jsonrpc\":\"2.0\",\"method\":\"initialized\",\"params\":{}}\n")
          .ok() &&
      qel::platform::write_all(
          in,
          R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"codegraph_status","arguments":{"projectPath":")" +
              dir + "\"}}}\n")
          .ok() &&
      read_reply(out, pending, 2);
  server->stdin_pipe().reset();
  (void)server->wait_for(std::chrono::milliseconds(2000));
  server->close();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 10;
  const std::string program = peer_bin() + "/codegraph";
  if (!std::filesystem::exists(program)) {
    std::fprintf(stderr, "run scripts/install-codegraph-peer.sh first\n");
    return 1;
  }
  char home_template[] = "/tmp/qel-codegraph-bench-home-XXXXXX";
  char project_template[] = "/tmp/qel-codegraph-bench-XXXXXX";
  const std::string home = ::mkdtemp(home_template);
  const std::string dir = ::mkdtemp(project_template);
  std::filesystem::create_directories(dir + "/src");
  std::ofstream(dir + "/src/a.ts") << "export function greet(name: string): string {\n"
                                      "  return helper(name);\n}\n\n"
                                      "function helper(n: string): string {\n"
                                      "  return \"hi \" + n;\n}\n";
  const std::string path = peer_bin() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("CODEGRAPH_NO_DAEMON", "1", 1);
  ::setenv("DO_NOT_TRACK", "1", 1);
  ::setenv("CODEGRAPH_NO_DOWNLOAD", "1", 1);

  int status = 0;
  {
    qel::harness::Host host;
    auto loaded = host.load(QEL_CODEGRAPH_PATH);
    const std::string arguments = qel::json::write(Value{{"projectPath", dir}});
    // The first call creates the index; it is not timed.
    if (!loaded || *loaded != 0 || !plugin_call(host, arguments)) {
      std::fprintf(stderr, "the warm-up call failed\n");
      status = 1;
    }
    double plugin_ms = 0;
    double direct_ms = 0;
    for (int i = 0; i < calls && status == 0; ++i) {
      auto start = Clock::now();
      if (!plugin_call(host, arguments)) status = 1;
      plugin_ms += ms_since(start);
      start = Clock::now();
      if (!direct_call(program, dir)) {
        std::fprintf(stderr, "direct call %d failed\n", i);
        status = 1;
      }
      direct_ms += ms_since(start);
    }
    if (status == 0) {
      std::printf("%d codegraph_status calls (sync, serve, exchange, close)\n", calls);
      std::printf("  through the plug-in: %9.1f ms (%.1f ms per call)\n", plugin_ms,
                  plugin_ms / calls);
      std::printf("  driven directly:     %9.1f ms (%.1f ms per call)\n", direct_ms,
                  direct_ms / calls);
      std::printf("  ratio plug-in / direct: %.3f (target at most 1.1)\n", plugin_ms / direct_ms);
    }
  }
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(home);
  if (status != 0 && g_session_timed_out) {
    std::fprintf(stderr,
                 "no figures: the code-indexing program did not answer within the session "
                 "limit on this machine\n");
    return kSkipped;
  }
  return status;
}
