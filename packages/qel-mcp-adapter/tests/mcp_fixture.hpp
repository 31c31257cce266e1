#pragma once
// One stand-in host for the whole test program (the plug-in keeps the first
// host table it was given), temporary configuration files, and checks that
// no server process is left.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "qel/harness/host.hpp"
#include "qel/json/json.hpp"

namespace qel::mcp::testing {

namespace fs = std::filesystem;
using json::Value;

inline harness::Host& host() {
  static harness::Host* shared = [] {
    auto* made = new harness::Host();
    auto loaded = made->load(QEL_MCP_ADAPTER_PATH);
    if (!loaded || *loaded != 0) std::abort();
    return made;
  }();
  return *shared;
}

struct Call {
  uint32_t status = 0;
  std::string text;
  Value result;  // status 1: the parsed result
};

inline Call call(const std::string& tool, const Value& arguments,
                 harness::CallContext context = {}) {
  auto outcome = host().call_tool(tool, arguments, context);
  if (!outcome) return Call{99, outcome.error(), Value()};
  Call out{outcome->status, outcome->text, Value()};
  if (out.status == 1) {
    auto parsed = json::parse(out.text);
    if (parsed) out.result = *parsed;
  }
  return out;
}

// The text of the first content item of a managed tool's result, parsed.
inline Value reply_of(const Call& done) {
  auto parsed = json::parse(done.result["content"][0]["text"].get<std::string>());
  return parsed ? *parsed : Value();
}

inline bool gone_or_zombie(pid_t pid) {
  for (int i = 0; i < 150; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t close = line.rfind(')');
    if (close != std::string::npos && line.compare(close + 1, 2, " Z") == 0) return true;
    ::usleep(20000);
  }
  return false;
}

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/qel-mcp-test-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name, std::ios::binary) << text;
    return (path_ / name).string();
  }

 private:
  fs::path path_;
};

inline std::vector<pid_t> read_pids(const std::string& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  pid_t pid;
  while (in >> pid) pids.push_back(pid);
  return pids;
}

// Where the npm peers were installed (scripts/install-mcp-peers.sh).
inline std::string peers_dir() {
  if (const char* dir = std::getenv("QEL_MCP_PEERS")) return dir;
  return QEL_MCP_PEERS_DEFAULT;
}

inline std::string peer_script(const std::string& package, const std::string& file) {
  return peers_dir() + "/node_modules/@modelcontextprotocol/" + package + "/dist/" + file;
}

}  // namespace qel::mcp::testing
