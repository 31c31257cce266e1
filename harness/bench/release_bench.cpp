// qel_release_bench [rounds]: how long release of a running call waits, per
// worker plug-in, through each plug-in's real entry. Every round starts a
// call whose work would run on for a long time (an MCP server that never
// answers, a busy script, an index step of a minute, a child run of 30 s, a
// child agent that never finishes), waits until that work is under way and
// times the release, which returns only once the work has stopped. The
// baseline, measured in the same run, is the release of a call of the same
// tool that has already finished. Prints the medians, the maxima and their
// ratio to the baseline; the figures inform and do not fail the run.
//
// This program is also the orchestrator's child: with "-p" it runs the
// harness's child mode, as the host program would run a one-shot task.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qel/harness/child_mode.hpp"
#include "qel/harness/host.hpp"
#include "qel/json/json.hpp"

namespace {

namespace fs = std::filesystem;
using qel::json::Value;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms_since(Clock::time_point began) {
  return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = 20s) {
  const auto until = Clock::now() + limit;
  while (!ready()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

size_t lines_in(const fs::path& file) {
  std::ifstream in(file);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.empty() ? 0 : 1;
  return n;
}

void write_text(const fs::path& file, const std::string& text) {
  std::ofstream(file) << text;
}

// One plug-in's case: the call that keeps running and the one that ends.
struct Case {
  std::string name;
  std::string tool;
  Value running;   // arguments of a call that runs on
  Value finished;  // arguments of a call that ends soon
  // Its work has begun; when not set, `settle` after the start is taken for it.
  std::function<bool()> under_way;
  std::chrono::milliseconds settle{0};
  std::function<void()> before_each = [] {};  // resets what under_way looks at
};

struct Figures {
  std::vector<double> running;
  std::vector<double> finished;
};

double timed_release(qel::harness::Host& host, const std::string& tool, uint64_t token) {
  const auto began = Clock::now();
  (void)host.release(tool, token);
  return ms_since(began);
}

std::optional<Figures> measure(qel::harness::Host& host, const Case& c, int rounds) {
  Figures figures;
  for (int i = 0; i < rounds; ++i) {
    c.before_each();
    Value arguments = c.running;
    arguments["__qel"] = Value{{"sessionId", "harness-session"},
                               {"cwd", fs::current_path().string()},
                               {"runtimeHandle", 100000 + i},
                               {"runtimeKey", "harness-runtime-key"}};
    auto token = host.start(c.tool, qel::json::write(arguments));
    if (!token || *token == 0) return std::nullopt;
    if (!c.under_way) std::this_thread::sleep_for(c.settle);
    if (c.under_way && !wait_until(c.under_way)) {
      std::fprintf(stderr, "%s: the work never began\n", c.name.c_str());
      (void)host.release(c.tool, *token);
      return std::nullopt;
    }
    auto polled = host.poll(c.tool, *token);
    if (!polled || polled->status != 0) {
      std::fprintf(stderr, "%s: the call ended before its release: %s\n", c.name.c_str(),
                   polled ? polled->text.c_str() : polled.error().c_str());
      (void)host.release(c.tool, *token);
      return std::nullopt;
    }
    figures.running.push_back(timed_release(host, c.tool, *token));

    qel::harness::CallContext context;
    context.release_at_end = false;
    context.poll_pause = 100us;
    auto done = host.call_tool(c.tool, c.finished, context);
    if (!done) return std::nullopt;
    figures.finished.push_back(timed_release(host, c.tool, done->token));
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = qel::harness::run_child_mode_if_asked(argc, argv)) return *code;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  if (rounds <= 0) return 2;

  const fs::path dir =
      fs::temp_directory_path() / ("qel-release-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (std::string(QEL_CODEGRAPH_STUB_DIR) + ":" + path).c_str(), 1);

  // MCP: a stdio server that starts a grandchild and never answers the tool.
  const fs::path pids = dir / "mcp-pids";
  Value server{{"command", "python3"},
               {"args", Value::array({QEL_MCP_STDIO_FIXTURE})},
               {"env", Value{{"FIXTURE_PIDFILE", pids.string()}}}};
  write_text(dir / "mcp.json", qel::json::write(Value{{"mcpServers", Value{{"fx", server}}}}));
  write_text(dir / "empty.json", R"({"mcpServers":{}})");
  // Code graph: an index whose sync takes a minute.
  const fs::path project = dir / "project";
  fs::create_directories(project / ".codegraph");
  write_text(project / ".stub-mode", "sync-slow");

  std::vector<Case> cases(5);
  cases[0].name = "qel_mcp_adapter (mcp_call awaiting a tool)";
  cases[0].tool = "mcp_call";
  cases[0].running = {
      {"configPath", (dir / "mcp.json").string()}, {"server", "fx"}, {"tool", "hang"}};
  cases[0].finished = {{"configPath", (dir / "empty.json").string()}};
  cases[0].under_way = [&] { return lines_in(pids) >= 2; };
  cases[0].before_each = [&] { fs::remove(pids); };
  cases[1].name = "qel_codemode (busy script)";
  cases[1].tool = "codemode";
  cases[1].running = {{"code", "while (true) {}"}, {"timeoutMs", 120000}};
  cases[1].finished = {{"code", "return 1;"}};
  cases[1].settle = 50ms;
  cases[2].name = "qel_codegraph (sync running)";
  cases[2].tool = "codegraph_status";
  cases[2].running = {{"projectPath", project.string()}};
  cases[2].finished = {{"projectPath", "relative"}};
  cases[2].under_way = [&] { return fs::exists(project / ".stub-log"); };
  cases[2].before_each = [&] { fs::remove(project / ".stub-log"); };
  cases[3].name = "qel_orchestrator (subagent child running)";
  cases[3].tool = "subagent";
  cases[3].running = {{"task", "#qel-child sleep=30000"}};
  cases[3].finished = Value::object();
  cases[3].settle = 300ms;
  cases[4].name = "qel_subagents (child agent running)";
  cases[4].tool = "delegate_task";
  cases[4].running = {{"task", "run on"}};
  cases[4].finished = Value::object();
  cases[4].settle = 100ms;
  const std::vector<std::string> plugins = {QEL_MCP_ADAPTER_PATH, QEL_CODEMODE_PATH,
                                            QEL_CODEGRAPH_PATH, QEL_ORCHESTRATOR_PATH,
                                            QEL_SUBAGENTS_PATH};

  int failed = 0;
  std::printf("release of a running call against release of a finished one, %d rounds\n", rounds);
  for (size_t i = 0; i < cases.size(); ++i) {
    qel::harness::HostOptions options;
    options.keep_actions = false;
    options.execution_context =
        Value{{"sessionId", "harness-session"}, {"cwd", fs::current_path().string()}};
    // Code mode's catalog: one scripted tool (the busy script calls none).
    options.service_settings["toolProgram"] =
        Value{{"tools", Value::array({Value{{"name", "lookup"}, {"result", "found"}}})}};
    qel::harness::Host host(options);
    auto loaded = host.load(plugins[i]);
    if (!loaded || *loaded != 0) {
      std::fprintf(stderr, "%s: cannot load %s\n", cases[i].name.c_str(), plugins[i].c_str());
      ++failed;
      continue;
    }
    auto figures = measure(host, cases[i], rounds);
    if (cases[i].tool == "mcp_call") host.send_event(8);
    if (!figures) {
      ++failed;
      continue;
    }
    const double running = median(figures->running);
    const double finished = median(figures->finished);
    std::printf("%-44s median %8.2f ms  max %8.2f ms  finished call %6.3f ms  ratio %7.0fx\n",
                cases[i].name.c_str(), running,
                *std::max_element(figures->running.begin(), figures->running.end()), finished,
                finished > 0 ? running / finished : 0.0);
    if (!host.breaches().empty()) {
      std::fprintf(stderr, "%s: breach: %s\n", cases[i].name.c_str(),
                   host.breaches().front().c_str());
      ++failed;
    }
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return failed == 0 ? 0 : 1;
}
