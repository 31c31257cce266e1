#include "relay.hpp"

#include <signal.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "engine/values.hpp"
#include "engine_server.hpp"
#include "host_ledger.hpp"
#include "qel/json/member.hpp"
#include "qel/platform/fd.hpp"
#include "wire/frames.hpp"

namespace qel::codemode {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often the worker looks at the cancel flag while the engine computes.
constexpr milliseconds kLookEvery{10};

// The engine's log budget with room for each entry's framing.
constexpr size_t kLogBytes = 65536 + 256 * 64;

constexpr const char* kFault = "codemode worker panicked; no calls retried";

constexpr std::array<std::string_view, 7> kOperations = {
    "list", "start", "poll", "cancel", "dispose", "read_result", "release_result"};

bool tool_program_request(const Value& request) {
  const Value* op = json::find_member(request, "op");
  return op != nullptr && op->is_string() &&
         std::find(kOperations.begin(), kOperations.end(), op->get_ref<const std::string&>()) !=
             kOperations.end();
}

std::string death_text(const Result<std::optional<int>>& exit) {
  std::string text = std::string(kFault) + ": the engine process ";
  if (!exit || !*exit) return text + "stopped answering";
  const int code = **exit;
  if (code > 128) {
    const int signal_number = code - 128;
    const char* name = sigabbrev_np(signal_number);
    return text + "ended by signal " + (name ? std::string("SIG") + name : std::string("?")) +
           " (" + std::to_string(signal_number) + ")";
  }
  return text + "exited with code " + std::to_string(code);
}

// Why the run ends without the engine's own outcome.
struct Abandon {
  std::string status;
  std::string error;
};

class Relay {
 public:
  Relay(Clock::time_point deadline, const HostRequest& host, const sdk::CancelFlag& cancel)
      : deadline_(deadline), kill_at_(deadline + kDeadlineGrace), host_(host), cancel_(cancel) {}

  Value run(const std::string& code) {
    auto engine = start_engine_run();
    if (!engine) return abandoned({"error", std::string(kFault) + ": " + engine.error()});
    engine_ = std::move(*engine);
    Value start = {{"start",
                    {{"code", code},
                     {"deadlineNs", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        deadline_.time_since_epoch())
                                        .count()}}}};
    if (auto sent = send(start); sent) return abandoned(std::move(*sent));
    Value outcome = relay();
    engine_.close();
    return outcome;
  }

 private:
  // The frames until the outcome, or the abandoned run's outcome.
  Value relay() {
    char buffer[65536];
    for (;;) {
      if (auto stop = look()) return abandoned(std::move(*stop));
      auto frame = reader_.next();
      if (!frame) return abandoned({"error", std::string(kFault) + ": " + frame.error()});
      if (*frame) {
        Value& message = **frame;
        if (Value* outcome = json::find_member(message, "outcome")) return std::move(*outcome);
        if (auto stop = handle(message)) return abandoned(std::move(*stop));
        continue;
      }
      const auto now = Clock::now();
      const auto wait = std::min<Clock::duration>(kLookEvery, std::max(kill_at_ - now, {}));
      Result<bool> ready = false;
      if (replied_) {
        replied_ = false;
        ready = platform::spin_until_readable(engine_.channel(), wire::kAnswerSpin);
      }
      if (ready && !*ready) {
        ready = platform::wait_readable(engine_.channel(),
                                        std::chrono::duration_cast<milliseconds>(wait));
      }
      if (!ready) return abandoned({"error", std::string(kFault) + ": " + ready.error()});
      if (!*ready) continue;
      auto got = platform::read_some(engine_.channel(), buffer);
      if (!got || *got == 0) return abandoned(ended());
      reader_.add(std::string_view(buffer, *got));
    }
  }

  // A cancel seen now is passed on; the limits that have passed.
  std::optional<Abandon> look() {
    const auto now = Clock::now();
    if (!cancel_sent_ && cancel_ && cancel_->load()) {
      cancel_sent_ = true;
      kill_at_ = std::min(kill_at_, now + kCancelGrace);
      if (auto failed = send({{"cancel", true}})) return failed;
    }
    if (now < kill_at_) return std::nullopt;
    if (cancel_sent_) return Abandon{"cancelled", "codemode cancelled"};
    if (memory_exceeded_ && now < deadline_)
      return Abandon{"error", "codemode memory budget exceeded"};
    return Abandon{"timed_out", "codemode deadline exceeded"};
  }

  std::optional<Abandon> handle(Value& message) {
    if (Value* log = json::find_member(message, "log")) {
      // Kept within the engine's own log budget (256 entries / 64 KiB of
      // text), whatever a broken engine sends.
      const size_t size = json::write(*log).size();
      if (logs_.size() < 256 && log_bytes_ + size <= kLogBytes) {
        log_bytes_ += size;
        logs_.push_back(std::move(*log));
      }
      return std::nullopt;
    }
    if (json::find_member(message, "memory") != nullptr) {
      // The run is over once the budget refused a block; the engine gets
      // the deadline's grace to end it, which a failing clean-up path of
      // its own may not.
      memory_exceeded_ = true;
      kill_at_ = std::min(kill_at_, Clock::now() + kDeadlineGrace);
      return std::nullopt;
    }
    const Value* request = json::find_member(message, "host");
    if (request == nullptr || !tool_program_request(*request)) {
      return Abandon{"error",
                     std::string(kFault) + ": the engine process left the ToolProgram protocol"};
    }
    Result<Value> reply = host_(*request);
    ledger_.saw(*request, reply);
    replied_ = true;
    if (reply) return send({{"reply", std::move(*reply)}});
    return send({{"error", reply.error()}});
  }

  std::optional<Abandon> send(const Value& message) {
    auto written = platform::write_all_until(engine_.channel(), wire::encode_frame(message),
                                             kill_at_, nullptr);
    if (written && *written == platform::WriteEnd::kWritten) return std::nullopt;
    if (written && Clock::now() >= kill_at_) return look();
    return ended();
  }

  // The process closed its end: it died or is dying.
  Abandon ended() {
    auto exit = engine_.wait_for(milliseconds(1000));
    if (memory_exceeded_) return {"error", "codemode memory budget exceeded"};
    if (cancel_ && cancel_->load()) return {"cancelled", "codemode cancelled"};
    if (Clock::now() >= deadline_) return {"timed_out", "codemode deadline exceeded"};
    return {"error", death_text(exit)};
  }

  Value abandoned(Abandon why) {
    engine_.kill();
    engine_.close();
    const auto spent = std::chrono::duration_cast<milliseconds>(Clock::now() - started_);
    return {{"status", why.status},
            {"result", nullptr},
            {"error", why.error},
            {"logs", std::move(logs_)},
            {"calls", ledger_.abandon(host_)},
            {"durationMs", std::max<int64_t>(0, spent.count())},
            {"terminate", false},
            {"isError", true}};
  }

  const Clock::time_point started_ = Clock::now();
  const Clock::time_point deadline_;
  Clock::time_point kill_at_;
  const HostRequest& host_;
  const sdk::CancelFlag& cancel_;
  EngineRun engine_;
  wire::FrameReader reader_;
  bool replied_ = false;
  HostLedger ledger_;
  Value logs_ = Value::array();
  size_t log_bytes_ = 0;
  bool cancel_sent_ = false;
  bool memory_exceeded_ = false;
};

}  // namespace

Value run_isolated(const std::string& code, Clock::time_point deadline, const HostRequest& host,
                   const sdk::CancelFlag& cancel) {
  return Relay(deadline, host, cancel).run(code);
}

}  // namespace qel::codemode
