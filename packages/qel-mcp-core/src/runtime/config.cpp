// The configuration reader. Entries carry no tag: one that reads as a stdio
// server is one, otherwise it must read as an HTTP server. Faults end with
// the line and column where reading stopped.
#include "qel/mcp/config.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "qel/json/member.hpp"
#include "qel/json/node.hpp"
#include "qel/json/reader.hpp"
#include "qel/json/value.hpp"
#include "qel/json/writer.hpp"
#include "qel/mcp/records.hpp"
#include "qel/mcp/transport.hpp"
#include "qel/platform/os_error.hpp"
#include "qel/text/white_space.hpp"

namespace qel::mcp {
namespace {

using json::Node;
using Kind = Node::Kind;

// Reads configuration text into named server entries in stages. load_config finds the file and
// checks its UTF-8, and parse_config builds a tree that keeps repeated keys, which read_config and
// read_servers turn into typed entries through two tables of field readers. The readers answer
// just true or false, since a failed stdio reading may still be a good HTTP one; fault texts are
// made further up. Names, commands and URLs are checked last, once the whole shape has been
// accepted.
std::string describe_node(const Node& node) {
  switch (node.kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return std::string("boolean `") + (node.boolean ? "true" : "false") + "`";
    case Kind::Unsigned:
      return "integer `" + std::to_string(node.unsigned_value) + "`";
    case Kind::Signed:
      return "integer `" + std::to_string(node.signed_value) + "`";
    case Kind::Float:
      return "floating point `" + json::write(Value(node.float_value)) + "`";
    case Kind::String:
      return "string " + quote_text(node.string);
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "unknown";
}

bool read_string(const Node& node, std::string& out) {
  if (node.kind != Kind::String) return false;
  out = node.string;
  return true;
}

// Fills `out` as it goes, so a false answer can leave it half filled; the caller must then drop
// the record.
bool read_strings(const Node& node, std::vector<std::string>& out) {
  if (node.kind != Kind::Array) return false;
  out.clear();
  for (const Node& item : node.items) {
    if (item.kind != Kind::String) return false;
    out.push_back(item.string);
  }
  return true;
}

bool read_string_map(const Node& node, std::map<std::string, std::string>& out) {
  if (node.kind != Kind::Object) return false;
  out.clear();
  for (const auto& [name, value] : node.members) {
    if (value.kind != Kind::String) return false;
    // A repeated name is no fault here, unlike a repeated field of a record: {"A":"1","A":"2"}
    // leaves A as "2".
    out[name] = value.string;
  }
  return true;
}

bool read_bool(const Node& node, bool& out) {
  if (node.kind != Kind::Bool) return false;
  out = node.boolean;
  return true;
}

// Takes whole numbers from 0 up; a fraction, a string or null is refused.
bool read_timeout(const Node& node, uint64_t& out) {
  if (node.kind == Kind::Unsigned) {
    out = node.unsigned_value;
    return true;
  }
  // The sign is tested before the cast, which would turn -1 into 18446744073709551615.
  if (node.kind == Kind::Signed && node.signed_value >= 0) {
    out = static_cast<uint64_t>(node.signed_value);
    return true;
  }
  return false;
}

// Matches the exact lower-case name and leaves `out` as it was when there is no match.
bool exposure_named(const std::string& name, Exposure& out) {
  static const std::pair<const char*, Exposure> kNames[] = {{"codemode", Exposure::kCodemode},
                                                            {"deferred", Exposure::kDeferred},
                                                            {"direct", Exposure::kDirect},
                                                            {"hidden", Exposure::kHidden}};
  for (const auto& [text, value] : kNames) {
    if (name == text) {
      out = value;
      return true;
    }
  }
  return false;
}

// Accepts "hidden" and also {"hidden": null}, which mean the same; an object with a second member
// or a value other than null is refused.
bool read_exposure(const Node& node, Exposure& out) {
  if (node.kind == Kind::String) return exposure_named(node.string, out);
  if (node.kind == Kind::Object && node.members.size() == 1 &&
      node.members[0].second.kind == Kind::Null) {
    return exposure_named(node.members[0].first, out);
  }
  return false;
}

// Reads a record from an object (each known key at most once, the first
// key required) or from an array by position.
template <class Record>
using FieldReader = bool (*)(const Node&, Record&);

// Unknown keys are skipped, and fields not given keep the value `out` came with. An array fills
// the fields from the front, so ["run", ["x"]] sets command and args; it may stop early, but not
// be empty or longer than the table. A false answer can leave `out` partly filled.
template <class Record, size_t N>
bool read_record(const Node& node, const std::pair<const char*, FieldReader<Record>> (&fields)[N],
                 Record& out) {
  if (node.kind == Kind::Array) {
    if (node.items.empty() || node.items.size() > N) return false;
    for (size_t i = 0; i < node.items.size(); ++i) {
      if (!fields[i].second(node.items[i], out)) return false;
    }
    return true;
  }
  if (node.kind != Kind::Object) return false;
  bool seen[N] = {};
  for (const auto& [key, value] : node.members) {
    for (size_t i = 0; i < N; ++i) {
      if (key != fields[i].first) continue;
      if (seen[i] || !fields[i].second(value, out)) return false;
      seen[i] = true;
    }
  }
  // The first field alone is required; for the array form the test for emptiness does the same
  // work.
  return seen[0];
}

// The order is part of the format: entry 0 is the required field, and an array entry is read by
// these positions. A new field belongs at the end, or existing arrays change their meaning.
const std::pair<const char*, FieldReader<StdioServer>> kStdioFields[] = {
    {"command", [](const Node& n, StdioServer& s) { return read_string(n, s.command); }},
    {"args", [](const Node& n, StdioServer& s) { return read_strings(n, s.args); }},
    {"env", [](const Node& n, StdioServer& s) { return read_string_map(n, s.env); }},
    {"cwd",
     [](const Node& n, StdioServer& s) {
       // Null clears the directory; no other field of either table takes a bare null.
       if (n.kind == Kind::Null) {
         s.cwd.reset();
         return true;
       }
       std::string text;
       if (!read_string(n, text)) return false;
       s.cwd = std::move(text);
       return true;
     }},
    {"enabled", [](const Node& n, StdioServer& s) { return read_bool(n, s.enabled); }},
    {"timeout", [](const Node& n, StdioServer& s) { return read_timeout(n, s.timeout); }},
    {"exposure", [](const Node& n, StdioServer& s) { return read_exposure(n, s.exposure); }},
};

// The same rules of order hold here, with url as the required field.
const std::pair<const char*, FieldReader<HttpServer>> kHttpFields[] = {
    {"url", [](const Node& n, HttpServer& s) { return read_string(n, s.url); }},
    {"headers", [](const Node& n, HttpServer& s) { return read_string_map(n, s.headers); }},
    {"enabled", [](const Node& n, HttpServer& s) { return read_bool(n, s.enabled); }},
    {"timeout", [](const Node& n, HttpServer& s) { return read_timeout(n, s.timeout); }},
    {"exposure", [](const Node& n, HttpServer& s) { return read_exposure(n, s.exposure); }},
};

// Where reading stopped for a fault found after the text was read: the end
// of its last value.
std::string end_place(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' ||
                     text[end - 1] == '\r')) {
    --end;
  }
  size_t line = 1;
  size_t column = 0;
  for (size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Result<std::map<std::string, McpServerConfig>> read_servers(const Node& node) {
  if (node.kind != Kind::Object) {
    return fail("invalid type: " + describe_node(node) + ", expected a map");
  }
  std::map<std::string, McpServerConfig> servers;
  for (const auto& [name, entry] : node.members) {
    // A fresh record for each attempt keeps values from a failed reading out of the next one.
    StdioServer stdio;
    // Being tried first, the stdio form wins where both fit: an object with command and url is a
    // stdio server, and so is ["u"]. ["u", {"k":"v"}] is not, as args refuses a map, and it reads
    // as a url with headers.
    if (read_record(entry, kStdioFields, stdio)) {
      // A server name given twice keeps its last entry, though the earlier one must still read.
      servers.insert_or_assign(name, std::move(stdio));
      continue;
    }
    HttpServer http;
    if (read_record(entry, kHttpFields, http)) {
      servers.insert_or_assign(name, std::move(http));
      continue;
    }
    // One bad entry refuses the whole configuration. A stdio entry with, say, a negative timeout
    // ends here too, since it has no url to make it an HTTP server.
    return fail("data did not match any variant of untagged enum McpServerConfig");
  }
  return servers;
}

Result<McpConfig> read_config(const Node& root) {
  McpConfig config;
  if (root.kind == Kind::Object) {
    bool seen = false;
    for (const auto& [key, value] : root.members) {
      // Other top-level keys are ignored, and an object without mcpServers is a valid
      // configuration with no servers.
      if (key != "mcpServers") continue;
      if (seen) return fail("duplicate field `mcpServers`");
      seen = true;
      auto servers = read_servers(value);
      if (!servers) return std::move(servers).take_error();
      config.servers = std::move(*servers);
    }
    return config;
  }
  // The array form holds the server map as its single item; an empty array means no servers.
  if (root.kind == Kind::Array) {
    if (root.items.size() > 1) {
      return fail("invalid length " + std::to_string(root.items.size()) +
                  ", expected fewer elements in array");
    }
    if (root.items.size() == 1) {
      auto servers = read_servers(root.items[0]);
      if (!servers) return std::move(servers).take_error();
      config.servers = std::move(*servers);
    }
    return config;
  }
  return fail("invalid type: " + describe_node(root) + ", expected struct McpConfig");
}

bool valid_server_name(const std::string& name) {
  if (name.empty()) return false;
  // Read as unsigned because std::isalnum is undefined for negative values other than EOF. Bytes
  // from 0x80 up are refused whatever the locale calls a letter, so "my-srv_1" passes and "é" does
  // not.
  for (unsigned char c : name) {
    if (!std::isalnum(c) || c >= 0x80) {
      if (c != '-' && c != '_') return false;
    }
  }
  return true;
}

}  // namespace

Result<McpConfig> parse_config(std::string_view text) {
  auto root = json::parse_pairs_located(text);
  if (!root) return fail("invalid mcp config: " + root.fault().at_line_column());
  auto config = read_config(*root);
  if (!config) return fail("invalid mcp config: " + config.error() + end_place(text));
  // These faults name the server instead of a place in the text. The map is walked in name order,
  // so with two bad servers the one reported need not be the first in the file.
  for (const auto& [name, entry] : config->servers) {
    if (!valid_server_name(name)) return fail("invalid MCP server name " + quote_text(name));
    if (const auto* stdio = std::get_if<StdioServer>(&entry)) {
      if (text::is_blank(stdio->command)) {
        return fail("MCP server " + quote_text(name) + " has an empty command");
      }
    } else if (text::is_blank(std::get<HttpServer>(entry).url)) {
      return fail("MCP server " + quote_text(name) + " has an empty URL");
    }
  }
  return config;
}

Result<LoadedConfig> load_config(const json::Value& arguments, const std::string& base_directory) {
  const std::string* found = json::string_member(arguments, "configPath");
  if (found == nullptr) return fail("missing configPath");
  const std::string& config_path = *found;
  // An absolute configPath replaces the base directory, as the path operator does; a relative one
  // is taken from it.
  const std::filesystem::path joined = std::filesystem::path(base_directory) / config_path;
  std::error_code code;
  // Resolves links and dots and needs the file to exist. The resolved path is what the caller gets
  // back, so different spellings of one file give the same path.
  const std::filesystem::path canonical = std::filesystem::canonical(joined, code);
  if (code)
    return fail("read MCP config " + quote_text(config_path) + ": " +
                platform::os_error_text(code.value()));
  // Binary mode keeps line endings as they are in the file.
  std::ifstream in(canonical, std::ios::binary);
  if (!in) return fail("read MCP config: " + platform::os_error_text(errno));
  std::ostringstream bytes;
  // An empty file inserts nothing and leaves an empty text, which parse_config then refuses as
  // JSON.
  bytes << in.rdbuf();
  if (in.bad()) return fail("read MCP config: read failed");
  std::string text = std::move(bytes).str();
  // Checked before parsing, so bad bytes are reported as a fault of reading the file, not as one
  // of its JSON.
  if (!check_utf8(text)) return fail("read MCP config: stream did not contain valid UTF-8");
  auto config = parse_config(text);
  if (!config) return std::move(config).take_error();
  return LoadedConfig{canonical.string(), std::move(*config)};
}

}  // namespace qel::mcp
