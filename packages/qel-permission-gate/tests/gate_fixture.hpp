#pragma once
// The gate keeps process-wide state from its first load (the kept host
// entries, the on switch, the request counter), so every test loads its own
// copy of the library: a fresh file is a fresh dlopen with fresh state.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "qel/harness/host.hpp"
#include "qel/json/json.hpp"

namespace qel::gate::testing {

namespace fs = std::filesystem;

inline constexpr uint32_t kGetCliFlag = 16;
inline constexpr uint32_t kUiDialog = 17;

// Sets or unsets an environment variable for one scope, restoring it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// Everything written to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    char pattern[] = "/tmp/qel-gate-stderr-XXXXXX";
    file_ = ::mkstemp(pattern);
    ::unlink(pattern);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(file_, STDERR_FILENO);
  }
  ~StderrCapture() { restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() {
    restore();
    std::string out;
    char buffer[4096];
    ::lseek(file_, 0, SEEK_SET);
    for (ssize_t got; (got = ::read(file_, buffer, sizeof buffer)) > 0;) out.append(buffer, got);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  int file_ = -1;
  int saved_ = -1;
};

// A private copy of the plug-in, unlinked again once loaded.
inline std::string fresh_plugin_copy() {
  static std::atomic<int> copies{0};
  const fs::path copy =
      fs::temp_directory_path() / ("qel_permission_gate-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(copies.fetch_add(1)) + ".so");
  fs::copy_file(QEL_PERMISSION_GATE_PATH, copy, fs::copy_options::overwrite_existing);
  return copy.string();
}

struct Loaded {
  std::unique_ptr<harness::Host> host;
  uint32_t result = 0;
  std::string notices;  // standard error during the load
};

inline Loaded load_gate(harness::HostOptions options) {
  Loaded loaded;
  loaded.host = std::make_unique<harness::Host>(std::move(options));
  const std::string copy = fresh_plugin_copy();
  StderrCapture capture;
  auto result = loaded.host->load(copy);
  loaded.notices = capture.text();
  fs::remove(copy);
  EXPECT_TRUE(result.ok()) << result.error();
  if (result.ok()) loaded.result = *result;
  return loaded;
}

inline std::vector<harness::ActionRecord> actions_of(const harness::Host& host, uint32_t action) {
  std::vector<harness::ActionRecord> picked;
  for (harness::ActionRecord& record : host.actions()) {
    if (record.action == action) picked.push_back(std::move(record));
  }
  return picked;
}

inline bool subscribed_to_tool_calls(const harness::Host& host) {
  for (const harness::Registration& registration : host.registrations()) {
    if (registration.kind == "subscribe" && registration.event_kind == 29) return true;
  }
  return false;
}

// A gate switched on by its flag, with a dialog script, and no environment
// variable in the way.
class GateTest : public ::testing::Test {
 protected:
  GateTest() : env_("QEL_PERMISSION_GATE", std::nullopt) {}

  void start_gate(harness::HostOptions options = {}) {
    options.flags["permission-gate"] = true;
    loaded_ = load_gate(std::move(options));
    ASSERT_EQ(loaded_.result, 0u);
    ASSERT_TRUE(subscribed_to_tool_calls(*loaded_.host));
  }

  void TearDown() override {
    if (loaded_.host) {
      EXPECT_TRUE(loaded_.host->breaches().empty());
    }
  }

  struct Outcome {
    uint32_t result = 0;
    std::string notices;
  };
  Outcome gate(const std::string& tool, const std::string& args,
               const std::string& call_id = "c1") {
    StderrCapture capture;
    std::vector<uint32_t> results = loaded_.host->send_event(29, call_id, tool, args);
    Outcome outcome;
    outcome.notices = capture.text();
    EXPECT_EQ(results.size(), 1u);
    if (!results.empty()) outcome.result = results[0];
    return outcome;
  }

  std::vector<json::Value> dialog_requests() const {
    std::vector<json::Value> requests;
    for (const harness::ActionRecord& record : actions_of(*loaded_.host, kUiDialog)) {
      auto parsed = json::parse(record.request);
      EXPECT_TRUE(parsed.ok()) << record.request;
      if (parsed.ok()) requests.push_back(std::move(*parsed));
    }
    return requests;
  }

  ScopedEnv env_;
  Loaded loaded_;
};

}  // namespace qel::gate::testing
