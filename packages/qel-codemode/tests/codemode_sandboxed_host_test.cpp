// Code mode in the stand-in host program (qel-harness) running in a
// sandbox that refuses what older kernels lack or some sandboxes forbid:
// a script runs where there is a way round the refusal, and the call fails
// with a text that names the refusal where there is none.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "qel/platform/process.hpp"
#include "qel/platform/run.hpp"

namespace qel::codemode::testing {
namespace {

using namespace std::chrono_literals;

TEST(CodemodeSandboxedHost, ScriptsRunInASandboxOrNameWhatItRefused) {
  struct Case {
    const char* what;
    std::vector<std::string> filters;
    int exit_code;
    std::string out;  // the start of the call's outcome
    std::string err;
  };
  const std::string kRan = R"({"status":"completed","result":2,"error":null,)";
  const std::string answered = "qel-harness: tool codemode answered an error (call-1): ";
  const Case cases[] = {
      {"no close_range", {"close_range", "ENOSYS"}, 0, kRan, ""},
      {"no signalfd", {"signalfd4", "ENOSYS"}, 0, kRan, ""},
      {"neither", {"close_range", "ENOSYS", "signalfd4", "ENOSYS"}, 0, kRan, ""},
      {"no CLONE_PIDFD",
       {"clone-pidfd", "EPERM"},
       1,
       "",
       answered +
           "the engine server cannot start an engine process: the kernel refused a process "
           "descriptor with a new process (clone with CLONE_PIDFD): Operation not permitted (os "
           "error 1)\n"},
      {"no subreaper",
       {"subreaper", "EPERM"},
       1,
       "",
       answered +
           "codemode worker panicked; no calls retried: the kernel refused to make the job "
           "supervisor a child subreaper (prctl PR_SET_CHILD_SUBREAPER), without which what the "
           "command leaves behind could escape its job: Operation not permitted (os error 1)\n"},
  };
  for (const Case& c : cases) {
    platform::Command host;
    host.program = QEL_SANDBOXED_PATH;
    host.args = c.filters;
    host.args.insert(host.args.end(), {"--", QEL_HARNESS_PATH, "call", QEL_CODEMODE_PATH,
                                       "codemode", R"({"code":"return 1 + 1"})", "--tools",
                                       QEL_EDIT_DIAGNOSTICS_PATH, "--text"});
    auto started = platform::start(host);
    ASSERT_TRUE(started) << started.error();
    platform::RunOptions options;
    options.timeout = 120s;
    auto run = platform::run_to_exit(*started, options);
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(run->end, platform::RunEnd::kExited) << c.what;
    EXPECT_EQ(run->exit_code, c.exit_code) << c.what << ": " << run->err.bytes;
    EXPECT_EQ(run->out.bytes.substr(0, c.out.size()), c.out) << c.what;
    if (c.out.empty()) EXPECT_EQ(run->out.bytes, "") << c.what;
    EXPECT_EQ(run->err.bytes, c.err) << c.what;
  }
}

}  // namespace
}  // namespace qel::codemode::testing
