// qel_peak_host PLUGIN CALLS: loads the plug-in, makes the tool calls of
// the JSON text CALLS in order (see qel/harness/peak_host.hpp; a step
// {"idle_ms": N} waits instead, as a host between turns), sends the
// session's shutdown event and prints one JSON line: each call's status and
// text, and the resident and peak resident sizes that frame every call but
// the first. The peak is reset to the resident size once the first call is
// done (/proc/self/clear_refs), so what the first one touched is not in it.
// Exit 0; 1 on an ownership breach (named on stderr), 2 on a usage or
// measuring fault.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "qel/harness/host.hpp"
#include "qel/json/json.hpp"

namespace {

using qel::json::Value;

constexpr size_t kTextKept = 4096;

uint64_t status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return clear.good();
}

int fault(const std::string& text) {
  std::fprintf(stderr, "qel_peak_host: %s\n", text.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fault("usage: qel_peak_host PLUGIN CALLS");
  auto calls = qel::json::parse(argv[2]);
  if (!calls || !calls->is_array() || calls->empty()) return fault("CALLS is no list of calls");
  qel::harness::Host host;
  auto loaded = host.load(argv[1]);
  if (!loaded || *loaded != 0) return fault("the plug-in did not load");
  Value report = Value::object();
  report["calls"] = Value::array();
  for (size_t i = 0; i < calls->size(); ++i) {
    const Value& call = (*calls)[i];
    // A host between turns: what its peers send meanwhile is held or not.
    if (call.contains("idle_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(call.value("idle_ms", 0u)));
      continue;
    }
    const std::string* tool = call.contains("tool") && call["tool"].is_string()
                                  ? &call["tool"].get_ref<const std::string&>()
                                  : nullptr;
    if (tool == nullptr) return fault("a call names no tool");
    auto outcome = host.call_tool(*tool, call.value("arguments", Value::object()));
    if (!outcome) return fault("call " + *tool + ": " + outcome.error());
    report["calls"].push_back(
        Value{{"status", outcome->status}, {"text", outcome->text.substr(0, kTextKept)}});
    if (i == 0) {
      if (!reset_peak()) return fault("the peak resident size cannot be reset");
      report["resident_kib"] = status_kib("VmRSS");
    }
  }
  report["peak_kib"] = status_kib("VmHWM");
  (void)host.send_event(qel::abi::EventKind::SessionShutdown);
  std::printf("%s\n", qel::json::write(report).c_str());
  std::fflush(stdout);
  const auto breaches = host.breaches();
  for (const std::string& breach : breaches) std::fprintf(stderr, "breach: %s\n", breach.c_str());
  return breaches.empty() ? 0 : 1;
}
