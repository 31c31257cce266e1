// Two timings of child runs, each against a baseline measured in the same
// run; prints the figures and their ratios, which inform and do not fail
// the run. Argument: the number of sequential runs (default 200).
//
// 1. Sequential subagent calls through the plug-in's entry against the
//    same children started by a bare posix_spawn loop (task on stdin,
//    output read to its end, exit reaped), one of each in turn.
//    Then the process layer alone: the same child started through the
//    layer the plug-in uses (job supervisor included), from this thread
//    and from a new thread each time as a tool call's worker would, each
//    against the same bare loop, so that the figures split the cost between
//    the process layer, the thread and the rest of the tool call.
// 2. A dispatch wave of 16 nodes that each sleep 300 ms at maxParallel 16
//    against a wave of one such node.
//
// This program is also the child: with "-p" it runs the harness's child
// mode, as the host program would run a one-shot task.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qel/harness/child_mode.hpp"
#include "qel/harness/host.hpp"
#include "qel/json/json.hpp"
#include "qel/platform/process.hpp"
#include "qel/platform/run.hpp"

extern char** environ;

namespace {

using qel::json::Value;
using Clock = std::chrono::steady_clock;

constexpr const char* kTask = "report";
// What the plug-in gives its child besides the program: the arguments and
// the environment changes of a subagent run with the default turns.
const std::vector<std::string> kChildArguments = {"-p", "--no-session", "--exclude-tools",
                                                  "subagent,plan,dispatch"};
const std::vector<std::pair<std::string, std::string>> kChildEnvironment = {
    {"QEL_MAX_TURNS_PER_RUN", "8"}, {"QEL_ORCHESTRATOR_SUBAGENT", "1"}};

double ms_since(Clock::time_point began) {
  return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

// One whole tool call through the entry; false unless it succeeded.
// Polls as often as a host's event loop would, so the figure is the plug-in's.
bool drive(qel::harness::Host& host, const std::string& tool, const Value& arguments) {
  qel::harness::CallContext context;
  context.poll_pause = std::chrono::microseconds(50);
  auto outcome = host.call_tool(tool, arguments, context);
  if (!outcome || outcome->status != 1) {
    std::fprintf(stderr, "%s failed: %s\n", tool.c_str(),
                 outcome ? outcome->text.c_str() : outcome.error().c_str());
    return false;
  }
  return true;
}

// The baseline child: same program, arguments and environment as a
// subagent run, started with posix_spawn, fed and drained by hand.
bool bare_run(const std::string& program, char** child_env) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<const char*> argv = {program.c_str()};
  for (const std::string& argument : kChildArguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr,
                                    const_cast<char**>(argv.data()), child_env);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) return false;
  (void)!::write(in[1], kTask, std::char_traits<char>::length(kTask));
  ::close(in[1]);
  char buffer[8192];
  while (::read(out[0], buffer, sizeof buffer) > 0) {
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The subagent's child run through the process layer alone, from this
// thread: what the plug-in starts, without the tool call around it.
bool layer_run(const std::string& program) {
  qel::platform::Command command;
  command.program = program;
  command.args = kChildArguments;
  for (const auto& [name, value] : kChildEnvironment) {
    command.environment_changes.emplace_back(name, value);
  }
  command.stdin_from = qel::platform::StdinFrom::kPipe;
  auto child = qel::platform::start(command);
  if (!child) return false;
  qel::platform::RunOptions options;
  options.input = kTask;
  options.wait_for_pipes_after_exit = true;
  auto run = qel::platform::run_to_exit(*child, options);
  return run && run->exit_code == 0;
}

Value sleepers(int count) {
  Value nodes = Value::array();
  for (int i = 0; i < count; ++i) {
    nodes.push_back(Value{{"id", "n" + std::to_string(i)}, {"task", "#qel-child sleep=300"}});
  }
  return nodes;
}

// One dispatch wave of `count` sleeping nodes; milliseconds, or -1.
double wave_ms(qel::harness::Host& host, int count) {
  if (!drive(host, "plan", Value{{"action", "set"}, {"nodes", sleepers(count)}})) return -1;
  const auto began = Clock::now();
  if (!drive(host, "dispatch", Value{{"maxParallel", 16}})) return -1;
  return ms_since(began);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = qel::harness::run_child_mode_if_asked(argc, argv)) return *code;
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  auto program = qel::platform::current_executable();
  if (!program || runs <= 0) return 2;

  qel::harness::Host host;
  auto loaded = host.load(QEL_ORCHESTRATOR_PATH);
  if (!loaded || *loaded != 0) {
    std::fprintf(stderr, "cannot load the plug-in\n");
    return 1;
  }

  std::vector<std::string> env_texts;
  for (char** entry = environ; *entry != nullptr; ++entry) env_texts.push_back(*entry);
  for (const auto& [name, value] : kChildEnvironment) env_texts.push_back(name + "=" + value);
  std::vector<char*> child_env;
  for (auto& text : env_texts) child_env.push_back(text.data());
  child_env.push_back(nullptr);

  // Interleaved, so that a change in the machine's load falls on both; the
  // medians, so that a run the machine happened to delay counts as one run.
  const auto interleaved = [&](auto&& measured_run, std::vector<double>& bare,
                               std::vector<double>& measured) {
    for (int i = 0; i < runs; ++i) {
      const auto bare_began = Clock::now();
      if (!bare_run(*program, child_env.data())) return false;
      bare.push_back(ms_since(bare_began));
      const auto began = Clock::now();
      if (!measured_run()) return false;
      measured.push_back(ms_since(began));
    }
    return true;
  };
  std::vector<double> bare, plugin, layer_bare, layer, thread_bare, thread_layer;
  if (!interleaved([&] { return drive(host, "subagent", Value{{"task", kTask}}); }, bare, plugin)) {
    return 1;
  }
  if (!interleaved([&] { return layer_run(*program); }, layer_bare, layer)) return 1;
  const auto on_new_thread = [&] {
    bool succeeded = false;
    std::thread worker([&] { succeeded = layer_run(*program); });
    worker.join();
    return succeeded;
  };
  if (!interleaved(on_new_thread, thread_bare, thread_layer)) return 1;
  const auto median = [](std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  };
  const auto total = [](const std::vector<double>& times) {
    return std::accumulate(times.begin(), times.end(), 0.0);
  };
  // Each subagent run against the bare run just before it: a drift of the
  // machine's speed between minutes falls on both sides of every pair.
  const auto pair_ratios = [](const std::vector<double>& measured,
                              const std::vector<double>& bare) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < measured.size(); ++i) ratios.push_back(measured[i] / bare[i]);
    return ratios;
  };
  std::printf(
      "subagent: %d sequential runs %.1f ms, bare posix_spawn %.1f ms; "
      "median run %.2f ms, bare %.2f ms, ratio %.3f; median of the pairs' ratios %.3f\n",
      runs, total(plugin), total(bare), median(plugin), median(bare), median(plugin) / median(bare),
      median(pair_ratios(plugin, bare)));
  std::printf(
      "process layer alone: median run %.2f ms, bare %.2f ms, ratio %.3f; "
      "median of the pairs' ratios %.3f\n",
      median(layer), median(layer_bare), median(layer) / median(layer_bare),
      median(pair_ratios(layer, layer_bare)));
  std::printf(
      "process layer from a new thread: median run %.2f ms, bare %.2f ms, ratio %.3f; "
      "median of the pairs' ratios %.3f\n",
      median(thread_layer), median(thread_bare), median(thread_layer) / median(thread_bare),
      median(pair_ratios(thread_layer, thread_bare)));

  const double one = wave_ms(host, 1);
  const double sixteen = wave_ms(host, 16);
  if (one < 0 || sixteen < 0) return 1;
  std::printf("dispatch: 16 sleepers at maxParallel 16 %.1f ms, one sleeper %.1f ms, ratio %.3f\n",
              sixteen, one, sixteen / one);
  return 0;
}
