// The official memory server (resource subscriptions, updates at the turn
// end) and filesystem server (a server without resources) over stdio.
#include <chrono>
#include <thread>

#include "mcp_fixture.hpp"

namespace qel::mcp::testing {
namespace {

class PeerServer : public McpTest {
 protected:
  // The arguments that reach server `name`, configured as `server`.
  Value configured(const std::string& name, Value server) {
    // The server's name serves as key in the configuration, as file name and as the `server`
    // argument, so the three cannot drift apart.
    Value root = Value::object();
    root["mcpServers"][name] = std::move(server);
    Value arguments = Value::object();
    arguments["configPath"] = write(name + ".json", json::write(root));
    arguments["server"] = name;
    return arguments;
  }
};
using MemoryServer = PeerServer;
using FilesystemServer = PeerServer;

// The subscription is made before the entity is created, so the update that arrives must come from
// that creation. The later calls are copies of `target`: they name the same server, and members
// such as `action` do not leak from one into the next.
TEST_F(MemoryServer, AnEntityCreatedAfterSubscribingArrivesAtTheTurnEnd) {
  const std::string script = peer_script("server-memory", "index.js");
  PeerProcesses processes(script);
  Value server = Value::object();
  server["command"] = "node";
  server["args"] = Value::array({script});
  // The server's store lies in the test's own directory, so entities of other runs cannot be
  // mistaken for the one created here.
  server["env"] = Value{{"MEMORY_FILE_PATH", (dir_ / "memory.jsonl").string()}};
  Value target = configured("memory", server);

  Value subscribe = target;
  subscribe["action"] = "subscribe";
  subscribe["uri"] = "memory://knowledge-graph";
  const ToolReply subscribed = call("mcp_resource", subscribe);
  ASSERT_EQ(subscribed.status, 1u) << subscribed.text;
  processes.see_running();

  Value create = target;
  create["tool"] = "create_entities";
  create["arguments"] =
      Value{{"entities", Value::array({Value{{"name", "Ada"},
                                             {"entityType", "person"},
                                             {"observations", Value::array({"wrote notes"})}}})}};
  const ToolReply created = call("mcp_call", create);
  ASSERT_EQ(created.status, 1u) << created.text;

  // Actions recorded so far are skipped, so only what a turn end adds from here on is looked at.
  const size_t before = host().actions().size();
  std::string text;
  // The server's notice arrives on its own time, perhaps after the create call has returned. Turn
  // ends are therefore repeated, up to 300 times with 10 ms between them, until one appends a
  // message.
  for (int i = 0; i < 300 && text.empty(); ++i) {
    EXPECT_EQ(host().send_event(qel::abi::EventKind::TurnEnd), (std::vector<uint32_t>{0}));
    auto actions = host().actions();
    for (size_t a = before; a < actions.size(); ++a) {
      if (actions[a].action != 2) continue;
      auto request = json::parse(actions[a].request);
      ASSERT_TRUE(request);
      text = (*request)["message"]["content"][0]["text"];
    }
    if (text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(text.find("--- memory://knowledge-graph (server ["), std::string::npos) << text;
  // The name proves that the message carries the contents of the resource and not just the news
  // that it changed.
  EXPECT_NE(text.find("Ada"), std::string::npos) << text;

  Value close = target;
  close["action"] = "close";
  EXPECT_EQ(call("mcp_list", close).status, 1u);
  processes.expect_gone();
}

// A request the server does not support must come back as its own JSON-RPC error, without harm to
// the connection.
TEST_F(FilesystemServer, ListsItsToolsAndRefusesResourceListingWithItsError) {
  const std::string script = peer_script("server-filesystem", "index.js");
  PeerProcesses processes(script);
  Value server = Value::object();
  server["command"] = "node";
  server["args"] = Value::array({script, dir_.path().string()});
  Value target = configured("files", server);
  const ToolReply listed = call("mcp_list", target);
  ASSERT_EQ(listed.status, 1u) << listed.text;
  processes.see_running();
  EXPECT_FALSE(reply_of(listed)["tools"].empty());
  // Without an action mcp_resource lists. Only the start of the error is compared, because the
  // code and message after it are the server's.
  const ToolReply resources = call("mcp_resource", target);
  EXPECT_EQ(resources.status, 2u);
  EXPECT_TRUE(resources.text.starts_with("MCP JSON-RPC error ")) << resources.text;
  // A JSON-RPC error leaves the connection live: the next call reuses it.
  EXPECT_EQ(call("mcp_list", target).status, 1u);
  Value close = target;
  close["action"] = "close";
  EXPECT_EQ(call("mcp_list", close).status, 1u);
  processes.expect_gone();
}

}  // namespace
}  // namespace qel::mcp::testing
