#pragma once
// The MCP configuration file: a map of named servers, each started as a
// child process (stdio) or reached over Streamable HTTP.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qel/json/fwd.hpp"
#include "qel/result.hpp"

namespace qel::mcp {

enum class Exposure { kCodemode, kDeferred, kDirect, kHidden };

struct StdioServer {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> cwd;
  bool enabled = true;
  uint64_t timeout = 60;
  Exposure exposure = Exposure::kCodemode;
  friend bool operator==(const StdioServer&, const StdioServer&) = default;
};

struct HttpServer {
  std::string url;
  std::map<std::string, std::string> headers;
  bool enabled = true;
  uint64_t timeout = 60;
  Exposure exposure = Exposure::kCodemode;
  friend bool operator==(const HttpServer&, const HttpServer&) = default;
};

using McpServerConfig = std::variant<StdioServer, HttpServer>;

struct McpConfig {
  std::map<std::string, McpServerConfig> servers;  // byte order of the names
};

struct LoadedConfig {
  std::string path;  // canonical
  McpConfig config;
};

Result<McpConfig> parse_config(std::string_view text);
// Finds `configPath` of the arguments from `base_directory` and reads it.
Result<LoadedConfig> load_config(const json::Value& arguments, const std::string& base_directory);

}  // namespace qel::mcp
