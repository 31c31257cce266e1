#pragma once
// The MCP suites' fixture: a fresh copy of the plug-in in the fixture's host
// for every test (the plug-in keeps the first host table it is given), a
// temporary directory for configuration files, the interpreter of the
// project's fixture server, and where the npm peers are.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qel/harness/plugin_fixture.hpp"
#include "qel/harness/processes.hpp"
#include "qel/json/json.hpp"

namespace qel::mcp::testing {

namespace fs = std::filesystem;
using harness::testing::descendants_mentioning;
using harness::testing::gone_or_zombie;
using harness::testing::left_running;
using harness::testing::read_pids;
using harness::testing::Sighting;
using harness::testing::TempDir;
using json::Value;

using harness::testing::ToolReply;

// The text of the first content item of a managed tool's result, parsed.
inline Value reply_of(const ToolReply& done) {
  auto parsed = json::parse(done.content);
  return parsed ? *parsed : Value();
}

// The system's interpreter when there is one: a version manager's shim on
// PATH can take seconds to start, and the suites start many servers.
inline std::string python_program() {
  return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// Where the npm peers were installed (scripts/install-mcp-peers.sh).
inline std::string peers_dir() {
  if (const char* dir = std::getenv("QEL_MCP_PEERS")) return dir;
  return QEL_MCP_PEERS_DEFAULT;
}

inline std::string peer_script(const std::string& package, const std::string& file) {
  return peers_dir() + "/node_modules/@modelcontextprotocol/" + package + "/dist/" + file;
}

// Follows the server processes the plug-in starts for one npm peer, found
// by the peer's entry file on their command lines: none before its
// connection opens, at least one in a group other than the test's while it
// is open, and none of them nor of their groups once it is closed.
class PeerProcesses {
 public:
  explicit PeerProcesses(std::string script) : script_(std::move(script)) {
    EXPECT_TRUE(descendants_mentioning(::getpid(), script_).empty())
        << "already running: " << script_;
  }

  // Call while the connection is open.
  void see_running() {
    seen_ = descendants_mentioning(::getpid(), script_);
    EXPECT_FALSE(seen_.empty()) << "no server process runs " << script_;
    for (const Sighting& one : seen_) {
      EXPECT_NE(one.group, ::getpgrp()) << one.pid << " runs in the test's own group";
    }
  }

  // Call once the connection is closed.
  void expect_gone() const {
    EXPECT_EQ(left_running(seen_), std::vector<pid_t>{}) << "left running for " << script_;
    EXPECT_TRUE(descendants_mentioning(::getpid(), script_).empty()) << "left running: " << script_;
  }

 private:
  std::string script_;
  std::vector<Sighting> seen_;
};

class McpTest : public harness::testing::PluginTest {
 protected:
  void SetUp() override { ASSERT_EQ(load_plugin(QEL_MCP_ADAPTER_PATH, {}, true), 0u); }

  // The teardown event ends every connection (and so every server and
  // reader thread) while the host is still there to hear from them.
  void TearDown() override {
    if (host_) {
      EXPECT_EQ(host_->send_event(qel::abi::EventKind::SessionShutdown),
                (std::vector<uint32_t>{0}));
    }
    PluginTest::TearDown();
  }

  harness::Host& host() { return *host_; }

  ToolReply call(const std::string& tool, const Value& arguments,
                 harness::CallContext context = {}) {
    return harness::testing::tool_reply(host_->call_tool(tool, arguments, context));
  }

  // Writes `text` as file `name` of the fixture's directory; its path.
  std::string write(const std::string& name, const std::string& text) const {
    harness::testing::write_file(dir_ / name, text);
    return (dir_ / name).string();
  }

  TempDir dir_{"qel-mcp-test"};
};

}  // namespace qel::mcp::testing
