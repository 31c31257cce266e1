// Times the run-event handler on kind-22 delta payloads against the JSON
// reader alone on the same payloads, in the same run, and prints the ratio.
//   qel_run_stats_bench [payload count, default 100000]
// The handler is registered against a table whose functions accept
// everything, so the time is the handler's own: payload copy, JSON read,
// the statistics lock and the update (kind 22 never redraws).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "plugin.hpp"
#include "qel/json/json.hpp"

namespace {

using namespace qel;

extern "C" uint32_t accept_subscribe(uint32_t, abi::QelEventHandler, void*) noexcept {
  return 0;
}
extern "C" uint32_t accept_shortcut(const abi::HostStr*, const abi::HostStr*) noexcept {
  return 0;
}
extern "C" uint32_t accept_command(const abi::HostStr*, const abi::HostStr*,
                                   abi::QelCommandHandler) noexcept {
  return 0;
}
extern "C" uint32_t accept_action(uint32_t, const abi::HostStr*, abi::HostStr* reply,
                                  void*) noexcept {
  *reply = abi::HostStr{nullptr, 0};
  return 0;
}
extern "C" void free_nothing(const abi::HostStr*) noexcept {}

std::vector<std::string> delta_payloads(size_t count) {
  std::vector<std::string> payloads;
  payloads.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    json::Value event = json::Value::object();
    event["type"] = i % 7 == 0 ? "thinking_delta" : "text_delta";
    event["contentIndex"] = i % 3;
    event["delta"] = "token " + std::to_string(i) + " of the streamed reply, \"quoted\"";
    json::Value wrapped = json::Value::object();
    wrapped["assistantMessageEvent"] = std::move(event);
    payloads.push_back(json::write(wrapped));
  }
  return payloads;
}

template <class F>
double seconds_of(F&& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return took.count();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  abi::ToolHostTable table{};
  table.abi_version = abi::kAbiVersion;
  table.table_size = abi::kToolTableSize;
  table.subscribe = accept_subscribe;
  table.register_shortcut = accept_shortcut;
  table.register_command = accept_command;
  table.runtime_action = accept_action;
  table.free_buffer = free_nothing;
  if (stats::register_run_stats(&table) != 0) {
    std::fprintf(stderr, "registration failed\n");
    return 1;
  }
  const abi::HostEvent stop{8, {}, {}, {}};
  (void)stats::on_run_event(&stop, nullptr);  // no monitor thread during the timing
  const abi::HostEvent step{12, {}, {}, {}};
  (void)stats::on_run_event(&step, nullptr);

  const std::vector<std::string> payloads = delta_payloads(count);
  size_t sink = 0;
  uint32_t failures = 0;
  auto read_all = [&] {
    for (const auto& text : payloads) {
      auto parsed = json::parse(text);
      sink += parsed ? parsed->size() : 0;
    }
  };
  auto handle_all = [&] {
    for (const auto& text : payloads) {
      const abi::HostEvent event{22, {text.data(), text.size()}, {}, {}};
      failures += stats::on_run_event(&event, nullptr);
    }
  };
  // Interleaved rounds, best of each, so that a busy machine weighs on both.
  double reader = 1e300, handler = 1e300;
  for (int round = 0; round < 5; ++round) {
    reader = std::min(reader, seconds_of(read_all));
    handler = std::min(handler, seconds_of(handle_all));
  }
  const double ratio = handler / reader;
  std::printf("kind-22 payloads: %zu\n", count);
  std::printf("JSON reader alone: %.1f ms (%.0f ns per payload)\n", reader * 1e3,
              reader * 1e9 / static_cast<double>(count));
  std::printf("event handler:     %.1f ms (%.0f ns per payload)\n", handler * 1e3,
              handler * 1e9 / static_cast<double>(count));
  std::printf("ratio handler/reader: %.2f (target at most 1.5)\n", ratio);
  if (failures != 0 || sink == 0) {
    std::fprintf(stderr, "the handler failed %u times\n", failures);
    return 1;
  }
  return 0;
}
