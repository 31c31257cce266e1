#pragma once
// The steps the test build's "wire" probe runs (src/program/wire_probes.hpp)
// as the hostile-engine suites write them, and what a run costs the host
// process while such an engine runs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "qel/json/json.hpp"

namespace qel::codemode::testing {

using json::Value;

inline const std::string kProtocol =
    "codemode worker panicked; no calls retried: the engine process left the ToolProgram protocol";

inline Value outcome_frame(Value outcome) {
  return {{"frame", "o"}, {"json", std::move(outcome)}};
}

// An outcome as an honest engine writes it, with `extra` keys set.
inline Value honest_outcome(const Value& extra = Value::object()) {
  Value outcome = {{"status", "completed"},  {"result", "probed"},      {"error", nullptr},
                   {"logs", Value::array()}, {"calls", Value::array()}, {"durationMs", 1},
                   {"terminate", false},     {"isError", false}};
  for (auto it = extra.begin(); it != extra.end(); ++it) outcome[it.key()] = it.value();
  return outcome;
}

// A frame of kind `kind` whose text is `text` with "$fill" replaced by
// `count` times `unit`: the probe makes texts longer than a script may be.
inline Value filled_frame(const std::string& kind, const std::string& text, const std::string& unit,
                          size_t count) {
  return {{"frame", kind}, {"text", text}, {"fill", Value::array({unit, count})}};
}

// The text of an honest outcome whose result is the JSON text `result`.
inline std::string outcome_text_with_result(const std::string& result) {
  return R"({"status":"completed","result":)" + result +
         R"(,"error":null,"logs":[],"calls":[],"durationMs":1,"terminate":false,"isError":false})";
}

inline Value request(const std::string& op, const Value& keys) {
  Value made = {{"op", op}};
  for (auto it = keys.begin(); it != keys.end(); ++it) made[it.key()] = it.value();
  return {{"frame", "h"}, {"json", made}};
}

inline Value start_of(const std::string& tool, uint64_t timeout_ms = 1000) {
  return request("start", {{"name", tool},
                           {"arguments", Value::object()},
                           {"resultMode", "reference"},
                           {"timeoutMs", timeout_ms}});
}

inline Value start_echo() {
  return start_of("echo");
}

inline const Value kReply = {{"reply", true}};
inline const Value kWait = {{"wait", true}};

inline Value sleep_for(std::chrono::milliseconds pause) {
  return {{"sleep", pause.count()}};
}

inline std::string wire_probe(const Value& steps) {
  return "//probe:wire\n" + json::write(steps);
}

inline size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// The largest resident set this process had while `work` ran, above what
// it had before, sampled every few milliseconds.
template <class Work>
size_t resident_growth(Work work) {
  using namespace std::chrono_literals;
  const size_t before = resident_bytes();
  std::atomic<bool> done = false;
  std::atomic<size_t> peak = before;
  std::thread sampler([&] {
    while (!done) {
      peak = std::max<size_t>(peak, resident_bytes());
      std::this_thread::sleep_for(2ms);
    }
  });
  work();
  done = true;
  sampler.join();
  return peak > before ? peak - before : 0;
}

}  // namespace qel::codemode::testing
