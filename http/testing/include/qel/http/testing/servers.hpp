#pragma once
// Local peers for tests of HTTP callers: the scripted server (its script in
// scripted_server.py beside this library) and Debian's tinyproxy. Both listen
// on 127.0.0.1 ports of their own and end with the object; neither outlives
// the test process.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "qel/json/json.hpp"

namespace qel::http::testing {

class ScriptedServer {
 public:
  // Null (with the reason on stderr) when python3 or the script is missing.
  static std::unique_ptr<ScriptedServer> start();
  ~ScriptedServer();

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" + path.
  std::string url(std::string_view path) const;

  // The answers for a route, one per attempt, the last repeating. Each is an
  // object: status, reason, headers ([[name, value]...]), framing ("length",
  // "chunked" or "close"), content_length, head_delay_ms, body,
  // pieces ([{data | hex, count (the data that many times), pause_ms}...]),
  // repeat ({data, count}),
  // then ("end", "cut" or "stall"), stall_ms.
  void script(std::string_view path, json::Value attempts);
  // Every request served since the last reset: method, target, path, query,
  // host, headers, body, proxied, at (seconds, monotonic).
  json::Value requests() const;
  void reset();

  ScriptedServer(pid_t pid, int input, uint16_t port) : pid_(pid), input_(input), port_(port) {}

 private:
  pid_t pid_;
  int input_;
  uint16_t port_;
};

class Tinyproxy {
 public:
  // Null when tinyproxy is not installed or does not come up.
  static std::unique_ptr<Tinyproxy> start();
  ~Tinyproxy();

  uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"

  Tinyproxy(pid_t pid, uint16_t port, std::string dir)
      : pid_(pid), port_(port), dir_(std::move(dir)) {}

 private:
  pid_t pid_;
  uint16_t port_;
  std::string dir_;
};

// A port on 127.0.0.1 that was free a moment ago.
uint16_t free_port();

}  // namespace qel::http::testing
