// What a stdio server leaves behind (a plain grandchild, one that called
// setsid, a double fork) ends with its connection: at the teardown event,
// and when the host ends without one, by exit or by SIGKILL.
#include <signal.h>

#include "mcp_fixture.hpp"
#include "qel/harness/child_mode.hpp"
#include "qel/platform/process.hpp"

namespace qel::mcp::testing {
namespace {

class StdioJobs : public McpTest {
 protected:
  // A configuration whose server "fx" is a shell that leaves the three
  // descendants behind and then becomes the fixture server.
  std::string config() {
    Value server = Value::object();
    server["command"] = "/bin/sh";
    server["args"] =
        Value::array({"-c", harness::escapees_script(dir_.path().string()) + "; exec " +
                                python_program() + " " + QEL_MCP_STDIO_FIXTURE});
    Value root = Value::object();
    root["mcpServers"]["fx"] = server;
    return write("mcp.json", json::write(root));
  }
  std::vector<pid_t> escapees() {
    std::vector<pid_t> pids = harness::testing::read_escapees(dir_.path());
    for (pid_t pid : pids) EXPECT_GT(pid, 0);
    return pids;
  }
};

TEST_F(StdioJobs, NothingOfTheServerOutlivesTheTeardownEvent) {
  Value arguments = Value::object();
  arguments["configPath"] = config();
  arguments["server"] = "fx";
  arguments["tool"] = "echo";
  ASSERT_EQ(call("mcp_call", arguments).status, 1u);
  const std::vector<pid_t> left = escapees();
  EXPECT_EQ(host().send_event(qel::abi::EventKind::SessionShutdown), (std::vector<uint32_t>{0}));
  EXPECT_TRUE(harness::testing::all_gone(left));
}

// The host is a process of its own here, started like any child; what it
// leaves is checked before that child is closed, whose own supervisor would
// otherwise end it.
TEST_F(StdioJobs, NothingOfTheServerOutlivesItsHost) {
  for (const char* end : {"wait", "exit"}) {
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    platform::Command command;
    command.program = QEL_MCP_JOB_HOST_PATH;
    command.args = {QEL_MCP_ADAPTER_PATH, config(), end};
    command.stderr_to = platform::OutputTo::kInherit;
    auto started = platform::start(command);
    ASSERT_TRUE(started) << started.error();
    platform::Child& job_host = *started;
    char ready[6] = {};
    ASSERT_EQ(::read(job_host.stdout_pipe().get(), ready, sizeof ready), 6) << end;
    const std::vector<pid_t> left = escapees();
    if (std::string_view(end) == "wait") {
      ASSERT_EQ(::kill(static_cast<pid_t>(job_host.id()), SIGKILL), 0);
    }
    auto code = job_host.wait();
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, std::string_view(end) == "wait" ? 128 + SIGKILL : 0);
    EXPECT_TRUE(harness::testing::all_gone(left)) << end;
    job_host.close();
  }
}

}  // namespace
}  // namespace qel::mcp::testing
