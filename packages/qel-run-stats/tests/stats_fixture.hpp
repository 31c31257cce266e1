#pragma once
// The plug-in keeps its table, its statistics and its monitor thread for the
// life of the process, so every test loads its own copy of the library (a
// fresh file is a fresh dlopen) and stops the thread with event kind 8
// before its host goes away.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qel/harness/host.hpp"
#include "qel/harness/plugin_fixture.hpp"
#include "qel/json/json.hpp"

namespace qel::stats::testing {

namespace fs = std::filesystem;
using json::Value;

inline constexpr uint32_t kUiComponent = 22;
inline constexpr const char* kRegister =
    R"({"op":"register","id":"qel.run-stats","type":"text","slot":"footer.after","width":240,)"
    R"("maxHeight":1,"border":false,"visible":false})";
inline constexpr const char* kShow = R"({"op":"show","id":"qel.run-stats"})";
inline constexpr const char* kHide = R"({"op":"hide","id":"qel.run-stats"})";
inline const std::string kEmptyLine =
    "\xE2\x86\xBB 0 \xE2\x97\x87 0 \xE2\x8C\x98 0 \xE2\x94\x82 \xE2\x80\x94t/s \xE2\x97\xB4 "
    "\xE2\x80\x94 \xE2\x97\xB7 \xE2\x80\x94 \xE2\x94\x82 0/m";
inline std::string update_of(const std::string& line, const char* highlights = "[]") {
  return R"({"op":"update","id":"qel.run-stats","text":")" + line + R"(","highlights":)" +
         highlights + "}";
}

inline std::string fresh_plugin_copy() {
  static std::atomic<int> copies{0};
  const fs::path copy =
      fs::temp_directory_path() / ("qel_run_stats-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(copies.fetch_add(1)) + ".so");
  fs::copy_file(QEL_RUN_STATS_PATH, copy, fs::copy_options::overwrite_existing);
  return copy.string();
}

// Threads of this process as the system counts them now. A first thread is
// started and joined before the count so that helper threads a sanitizer
// starts with it are counted too.
inline int threads_now() {
  static const bool warmed = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// The count once threads that are ending have left it: a joined thread
// leaves the system's count a moment after the join returns, so the count
// is read until it holds still for a while (ten seconds at the most).
inline int thread_count() {
  int last = threads_now();
  int same_reads = 0;
  for (int read = 0; read < 1000 && same_reads < 5; ++read) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int now = threads_now();
    same_reads = now == last ? same_reads + 1 : 0;
    last = now;
  }
  return last;
}

// Refuses component requests by op ("update+h" is an update with highlights).
struct Refusals {
  std::set<std::string> ops;
};

class StatsTest : public harness::testing::PluginTest {
 public:
  uint32_t load(harness::HostOptions options = {}, const harness::TableOptions& table = {}) {
    if (!host_) {
      if (!options.action_override) {
        options.action_override = [refusals = refusals_](
                                      uint32_t action, const std::string& request,
                                      void*) -> std::optional<harness::ActionReply> {
          if (action != kUiComponent) return std::nullopt;
          auto parsed = json::parse(request);
          std::string op = parsed ? (*parsed)["op"].get<std::string>() : "?";
          if (op == "update" && parsed->contains("highlights")) op += "+h";
          if (refusals->ops.count(op)) return harness::ActionReply{1, R"({"error":"no"})"};
          return harness::ActionReply{0, "{}"};
        };
      }
      make_host(std::move(options));
    }
    if (path_.empty()) path_ = fresh_plugin_copy();
    auto result = host_->load(path_, table);
    EXPECT_TRUE(result.ok()) << result.error();
    return result.ok() ? *result : 9999;
  }

  // Loads, then stops the monitor thread so that only the test's own
  // events render.
  void start_quiet() {
    ASSERT_EQ(load(), 0u);
    host_->send_event(8);
  }

  void TearDown() override {
    if (host_) host_->send_event(8);
    PluginTest::TearDown();
    host_.reset();
    if (!path_.empty()) fs::remove(path_);
  }

  std::vector<std::string> requests(size_t from = 0) const {
    std::vector<std::string> out;
    auto all = host_->actions();
    for (size_t i = from; i < all.size(); ++i) {
      EXPECT_EQ(all[i].action, kUiComponent);
      EXPECT_EQ(all[i].ctx, host_->runtime_ctx());
      out.push_back(all[i].request);
    }
    return out;
  }
  size_t request_count() const { return host_->actions().size(); }
  // The requests one step sent.
  template <class F>
  std::vector<std::string> sent_by(F&& step) {
    const size_t from = request_count();
    step();
    return requests(from);
  }

  std::shared_ptr<Refusals> refusals_ = std::make_shared<Refusals>();
  std::string path_;
};

}  // namespace qel::stats::testing
