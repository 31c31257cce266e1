#pragma once
// The test build of the deliverable, whose engine program has probes
// (src/program/probes.hpp), and the engine processes of this test process
// seen from /proc: its engine server (the child of a job supervisor that is
// this process's child) and the server's children, the runs' engines and
// the waiting spare.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "codemode_fixture.hpp"

namespace qel::codemode::testing {

using ProbeClock = std::chrono::steady_clock;

// The parent of a process, from its stat line; 0 when it is gone.
inline pid_t parent_of(pid_t process) {
  std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream rest(line.substr(name_end + 2));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

inline bool runs_engine(pid_t process) {
  std::error_code unreadable;
  const auto program =
      std::filesystem::read_symlink("/proc/" + std::to_string(process) + "/exe", unreadable);
  return !unreadable && program.string().find("qel-codemode-engine") != std::string::npos;
}

// The engine server of this test process: the child of a job supervisor
// that is this process's child.
inline bool own_engine_server(pid_t process) {
  const pid_t supervisor = parent_of(process);
  return supervisor != 0 && parent_of(supervisor) == ::getpid() && runs_engine(process);
}

// This test process's engine server; 0 while there is none.
inline pid_t engine_server() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t process = std::stoi(name);
    if (own_engine_server(process)) return process;
  }
  return 0;
}

// A waiting spare shows "spare" as its argument.
inline bool waiting_spare(pid_t process) {
  std::ifstream cmdline("/proc/" + std::to_string(process) + "/cmdline");
  std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  return text.find("spare") != std::string::npos;
}

// The engine processes of this test process's runs (or its waiting
// spare): each is a child of its engine server.
inline std::vector<pid_t> engine_processes(bool spares = false) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t process = std::stoi(name);
    if (!runs_engine(process)) continue;
    const pid_t server = parent_of(process);
    if (server != 0 && own_engine_server(server) && waiting_spare(process) == spares) {
      found.push_back(process);
    }
  }
  return found;
}

inline bool wait_for_engines(size_t count, std::chrono::milliseconds limit) {
  const auto until = ProbeClock::now() + limit;
  while (engine_processes().size() != count) {
    if (ProbeClock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A host with the test build of the deliverable loaded.
class CodemodeProbesTest : public CodemodeTest {
 protected:
  void SetUp() override {
    make_host(service.options());
    ASSERT_EQ(load_plugin(QEL_CODEMODE_PROBES_PATH), 0u);
  }

  Value arguments(const std::string& code, uint64_t timeout_ms) {
    return {{"code", code},
            {"timeoutMs", timeout_ms},
            {"__qel", {{"runtimeHandle", 91}, {"runtimeKey", service.runtime_key}}}};
  }

  // Starts a run and waits until its engine process runs.
  uint64_t start_run(const std::string& code, uint64_t timeout_ms) {
    auto token = host_->start("codemode", json::write(arguments(code, timeout_ms)));
    EXPECT_TRUE(token.ok());
    EXPECT_TRUE(wait_for_engines(1, std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // into the script
    return token.ok() ? *token : 0;
  }

  struct EngineRun {
    uint64_t token = 0;
    pid_t engine = 0;  // 0 unless the run had exactly one engine process
    pid_t server = 0;  // the engine's server
  };

  // Starts a run as start_run does and finds its engine process and server.
  EngineRun start_engine_run(const std::string& code, uint64_t timeout_ms) {
    EngineRun run;
    run.token = start_run(code, timeout_ms);
    const std::vector<pid_t> engines = engine_processes();
    if (engines.size() != 1) return run;
    run.engine = engines[0];
    run.server = parent_of(engines[0]);
    return run;
  }

  // Polls until the call finishes: its outcome and how long that took.
  std::pair<Value, ProbeClock::duration> finish(uint64_t token, ProbeClock::time_point since) {
    harness::PollOutcome poll;
    do {
      poll = *host_->poll("codemode", token);
      if (poll.status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (poll.status == 0 && ProbeClock::now() - since < std::chrono::seconds(20));
    const auto spent = ProbeClock::now() - since;
    EXPECT_EQ(poll.status, 1u) << poll.text;
    auto parsed = json::parse(poll.text);
    return {parsed.ok() ? parsed->at("result").at("details") : Value(), spent};
  }
};

}  // namespace qel::codemode::testing
