// What the engine server and its engine processes may still do to the
// machine, tried from outside through the test build's probes: an engine
// makes no thread once it runs a script and no namespace, the first engine
// of a server included; neither the server nor an engine can signal a
// process other than the server's own children; both run without any
// capability, outside the host's working directory.
#include <linux/capability.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "codemode_fixture.hpp"
#include "probes_fixture.hpp"

namespace qel::codemode::testing {
namespace {

using namespace std::chrono_literals;

const std::string kKilledByTheFilter =
    "codemode worker panicked; no calls retried: the engine process ended by signal SIGSYS (31)";

// A line's value in /proc/PID/status ("self" for this process); empty when
// it has none.
std::string status_field(const std::string& process, const std::string& field) {
  std::ifstream file("/proc/" + process + "/status");
  std::string line;
  while (std::getline(file, line)) {
    if (!line.starts_with(field + ":")) continue;
    const size_t value = line.find_first_not_of(" \t", field.size() + 1);
    return value == std::string::npos ? "" : line.substr(value);
  }
  return "";
}

bool holds_capability(const std::string& mask, int capability) {
  return ((std::strtoull(mask.c_str(), nullptr, 16) >> capability) & 1) != 0;
}

// A process of the test's own, in a group of its own, that nothing in the
// test means to end: it must still run at the end.
class Bystander {
 public:
  Bystander() : process_(::fork()) {
    if (process_ == 0) {
      ::setpgid(0, 0);
      for (;;) ::pause();
    }
    if (process_ > 0) ::setpgid(process_, process_);
  }
  ~Bystander() {
    if (process_ <= 0 || reaped_) return;
    ::kill(process_, SIGKILL);
    ::waitpid(process_, nullptr, 0);
  }
  Bystander(const Bystander&) = delete;
  Bystander& operator=(const Bystander&) = delete;

  pid_t process() const { return process_; }
  // Once it is found dead it is reaped, and its id is never used again.
  bool alive() {
    if (process_ <= 0 || reaped_) return false;
    reaped_ = ::waitpid(process_, nullptr, WNOHANG) != 0;
    return !reaped_;
  }

 private:
  pid_t process_;
  bool reaped_ = false;
};

class CodemodeEngineLockdown : public CodemodeProbesTest {
 protected:
  // Ends this process's engine server, so that the next run gets the first
  // engine of a new one, which the server forks before its own filter.
  void start_a_new_server() {
    const pid_t server = engine_server();
    if (server == 0) return;
    ASSERT_EQ(::kill(server, SIGKILL), 0);
    ASSERT_TRUE(gone(server));
  }

  static bool gone(pid_t server) {
    const auto until = ProbeClock::now() + 10s;
    while (runs_engine(server) && ProbeClock::now() < until) std::this_thread::sleep_for(2ms);
    return !runs_engine(server);
  }

  // Sends a server probe's signal with its value (probes.hpp): true when
  // the server's filter killed it for the call the probe made.
  bool server_killed_at(int signal_number, int value) {
    EXPECT_EQ(run("return 1;")["result"], 1);
    const pid_t server = engine_server();
    if (server == 0) return false;
    sigval carried{};
    carried.sival_int = value;
    if (::sigqueue(server, signal_number, carried) != 0) return false;
    return gone(server);
  }
};

// The probe asks for 2 000 threads; the first one kills the engine, and
// the host runs on.
TEST_F(CodemodeEngineLockdown, AnEngineThatStartsThreadsIsKilledAtTheFirst) {
  Value outcome = run("//probe:threads");
  EXPECT_EQ(outcome["status"], "error") << outcome;
  EXPECT_EQ(outcome["error"], kKilledByTheFilter);
  EXPECT_TRUE(wait_for_engines(0, 5s));
  expect_host_goes_on();
}

// Each probe runs in the first engine of a fresh server, which has no
// filter but its own.
TEST_F(CodemodeEngineLockdown, EveryEngineIsKilledAtANewNamespace) {
  for (const char* probe :
       {"//probe:namespace-clone", "//probe:namespace-unshare", "//probe:namespace-setns"}) {
    start_a_new_server();
    Value outcome = run(probe);
    EXPECT_EQ(outcome["status"], "error") << probe << "\n" << outcome;
    EXPECT_EQ(outcome["error"], kKilledByTheFilter) << probe;
  }
  EXPECT_TRUE(wait_for_engines(0, 5s));
  expect_host_goes_on();
}

// kill(-1) from a process of the host's user would end most of the
// machine; it comes last, after a kill of one process was refused by the
// same rule.
TEST_F(CodemodeEngineLockdown, AnEngineIsKilledAtAKillOfAnyProcess) {
  Bystander bystander;
  ASSERT_GT(bystander.process(), 0);
  const std::string pid = std::to_string(bystander.process());
  for (const std::string& target : {pid, "-" + pid, std::string("-1")}) {
    Value outcome = run("//probe:kill:" + target);
    ASSERT_EQ(outcome["error"], kKilledByTheFilter) << target << "\n" << outcome;
    ASSERT_TRUE(bystander.alive()) << target;
  }
  EXPECT_TRUE(wait_for_engines(0, 5s));
  expect_host_goes_on();
}

// The server ends its children through the descriptors their fork gave it
// (the cancel and release tests show it still does); a kill by process id,
// of a bystander, its group or every process, kills the server instead,
// and so does a namespace. The next run starts a new server.
TEST_F(CodemodeEngineLockdown, TheServerIsKilledAtAKillOfAnotherProcessOrANamespace) {
  Bystander bystander;
  ASSERT_GT(bystander.process(), 0);
  const int pid = bystander.process();
  for (const int target : {pid, -pid, -1}) {
    ASSERT_TRUE(server_killed_at(SIGRTMIN, target)) << "kill of " << target;
    ASSERT_TRUE(bystander.alive()) << "kill of " << target;
  }
  for (const int how : {0, 1, 2}) {
    EXPECT_TRUE(server_killed_at(SIGRTMIN + 1, how)) << "namespace " << how;
  }
  EXPECT_TRUE(wait_for_engines(0, 5s));
  expect_host_goes_on();
}

// The bounding set can be emptied only by a process that may drop from
// it: where the host may not, the server keeps the host's.
TEST_F(CodemodeEngineLockdown, ServerAndEnginesHoldNoCapabilityAndLeaveTheWorkingDirectory) {
  const EngineRun started = start_engine_run("//probe:sleep", 60000);
  ASSERT_NE(started.engine, 0) << "not one engine process";
  const auto until = ProbeClock::now() + 10s;
  std::vector<pid_t> spares;
  while ((spares = engine_processes(true)).empty() && ProbeClock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(spares.size(), 1u);

  const std::string none = "0000000000000000";
  const std::string host_bounding = status_field("self", "CapBnd");
  const bool host_may_drop = holds_capability(status_field("self", "CapEff"), CAP_SETPCAP);
  ASSERT_NE(std::filesystem::current_path(), "/");
  for (const pid_t process : {started.server, started.engine, spares[0]}) {
    const std::string id = std::to_string(process);
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
      EXPECT_EQ(status_field(id, set), none) << set << " of " << id;
    }
    EXPECT_EQ(status_field(id, "CapBnd"), host_may_drop ? none : host_bounding) << id;
    EXPECT_EQ(status_field(id, "NoNewPrivs"), "1") << id;
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + id + "/cwd"), "/") << id;
  }
  ASSERT_TRUE(host_->release("codemode", started.token).ok());
  EXPECT_TRUE(wait_for_engines(0, 5s));
}

}  // namespace
}  // namespace qel::codemode::testing
