#include "relay.hpp"

#include <signal.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "wire/values.hpp"
#include "engine_server.hpp"
#include "host_ledger.hpp"
#include "outcome_check.hpp"
#include "qel/json/member.hpp"
#include "qel/platform/fd.hpp"
#include "request_check.hpp"
#include "wire/frames.hpp"

namespace qel::codemode {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using wire::FrameKind;

// How often the worker looks at the cancel flag while the engine computes.
constexpr milliseconds kLookEvery{10};

// The engine's own log budget, which it never passes.
constexpr size_t kMaxLogEntries = 256;
constexpr size_t kMaxLogBytes = 65536;
constexpr const char* kLogBudgetText = "log budget exceeded (256 entries / 64 KiB)";

// A native output names a result id at most this often: the result
// reference and one per reference part.
constexpr size_t kIdsPerOutcome = 129;

constexpr const char* kFault = "codemode worker panicked; no calls retried";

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

Abandon protocol_broken() {
  return {"error", std::string(kFault) + ": the engine process left the ToolProgram protocol"};
}

// What a frame asks of the relay: go on, end with the engine's outcome, or
// end without it.
struct Step {
  std::optional<Value> outcome;
  std::optional<Abandon> abandon;
};

class Relay {
 public:
  Relay(Clock::time_point deadline, const HostRequest& host, const sdk::CancelFlag& cancel)
      : deadline_(deadline), kill_at_(deadline + kDeadlineGrace), host_(host), cancel_(cancel) {}

  Value run(const std::string& code) {
    auto engine = start_engine_run(deadline_, cancel_);
    if (!engine) return abandoned({"error", std::string(kFault) + ": " + engine.error()});
    if (!*engine) return abandoned(stopped());
    engine_ = std::move(**engine);
    Value start = {{"code", code},
                   {"deadlineNs", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      deadline_.time_since_epoch())
                                      .count()}};
    if (auto sent = send(FrameKind::kStart, start); sent) return abandoned(std::move(*sent));
    return relay();
  }

 private:
  // The frames until the outcome, or the abandoned run's outcome.
  Value relay() {
    char buffer[wire::kReadBytes];
    for (;;) {
      // Nothing is parsed once the run's time is up.
      if (auto stop = look()) return abandoned(std::move(*stop));
      auto frame = reader_.next();
      if (!frame) return abandoned(protocol_broken());
      if (*frame) {
        Step step = handle(**frame);
        if (step.abandon) return abandoned(std::move(*step.abandon));
        if (step.outcome) return std::move(*step.outcome);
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
      if (auto failed = send(FrameKind::kCancel, true)) return failed;
    }
    if (now < kill_at_) return std::nullopt;
    if (cancel_sent_) return Abandon{"cancelled", "codemode cancelled"};
    if (memory_exceeded_ && now < deadline_)
      return Abandon{"error", "codemode memory budget exceeded"};
    return Abandon{"timed_out", "codemode deadline exceeded"};
  }

  // The run stopped before its engine process was there.
  Abandon stopped() const {
    if (cancel_ && cancel_->load()) return {"cancelled", "codemode cancelled"};
    return {"timed_out", "codemode deadline exceeded"};
  }

  Step handle(wire::Frame& frame) {
    switch (frame.kind) {
      case FrameKind::kLog:
        return {std::nullopt, log(std::move(frame.value))};
      case FrameKind::kMemory:
        // The run is over once the budget refused a block; the engine gets
        // the deadline's grace to end it, which a failing clean-up path of
        // its own may not.
        memory_exceeded_ = true;
        kill_at_ = std::min(kill_at_, Clock::now() + kDeadlineGrace);
        return {};
      case FrameKind::kHostRequest:
        return {std::nullopt, relay_request(frame.value)};
      case FrameKind::kOutcome:
        return finish(std::move(frame.value));
      default:
        return {std::nullopt, protocol_broken()};
    }
  }

  std::optional<Abandon> log(Value entry) {
    const std::string* level = json::string_member(entry, "level");
    const std::string* text = json::string_member(entry, "text");
    if (level == nullptr || text == nullptr || entry.size() != 2) return protocol_broken();
    if (logs_.size() >= kMaxLogEntries || log_bytes_ + text->size() > kMaxLogBytes) {
      return Abandon{"error", kLogBudgetText};
    }
    log_bytes_ += text->size();
    logs_.push_back(std::move(entry));
    return std::nullopt;
  }

  std::optional<Abandon> relay_request(const Value& request) {
    if (!well_formed_request(request)) return protocol_broken();
    if (auto refused = ledger_.refuse(request)) {
      if (*refused == HostLedger::kForeign) return protocol_broken();
      return Abandon{"error", *refused};
    }
    Result<Value> reply = host_(request);
    ledger_.saw(request, reply);
    // The outcome may name every result id the host handed out.
    if (ledger_.longest_id() > outcome_id_room_) {
      reader_.allow_more(FrameKind::kOutcome,
                         kIdsPerOutcome * (ledger_.longest_id() - outcome_id_room_));
      outcome_id_room_ = ledger_.longest_id();
    }
    replied_ = true;
    if (reply) return send(FrameKind::kReply, *reply);
    return send(FrameKind::kError, reply.error());
  }

  // The engine's outcome reaches the host only as an honest engine writes
  // it, with the log the worker relayed; what the engine left with the
  // host but handed over is given back.
  Step finish(Value outcome) {
    auto handed = check_outcome(outcome, ledger_);
    if (!handed) return {std::nullopt, protocol_broken()};
    outcome["logs"] = std::move(logs_);
    engine_.close();
    (void)ledger_.settle(host_, *handed);
    return {std::move(outcome), std::nullopt};
  }

  std::optional<Abandon> send(FrameKind kind, const Value& value) {
    auto written = platform::write_all_until(engine_.channel(), wire::encode_frame(kind, value),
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
    Value calls = ledger_.settle(host_);
    const auto spent = std::chrono::duration_cast<milliseconds>(Clock::now() - started_);
    return outcome_without_engine(std::move(why.status), std::move(why.error), std::move(logs_),
                                  std::move(calls),
                                  static_cast<uint64_t>(std::max<int64_t>(0, spent.count())));
  }

  const Clock::time_point started_ = Clock::now();
  const Clock::time_point deadline_;
  Clock::time_point kill_at_;
  const HostRequest& host_;
  const sdk::CancelFlag& cancel_;
  EngineRun engine_;
  wire::FrameReader reader_{wire::kFromEngine};
  size_t outcome_id_room_ = 0;
  bool replied_ = false;
  HostLedger ledger_;
  Value logs_ = Value::array();
  size_t log_bytes_ = 0;
  bool cancel_sent_ = false;
  bool memory_exceeded_ = false;
};

}  // namespace

Value outcome_without_engine(std::string status, std::string error, Value logs, Value calls,
                             uint64_t duration_ms) {
  return {{"status", std::move(status)}, {"result", nullptr},
          {"error", std::move(error)},   {"logs", std::move(logs)},
          {"calls", std::move(calls)},   {"durationMs", duration_ms},
          {"terminate", false},          {"isError", true}};
}

Value run_isolated(const std::string& code, Clock::time_point deadline, const HostRequest& host,
                   const sdk::CancelFlag& cancel) {
  return Relay(deadline, host, cancel).run(code);
}

}  // namespace qel::codemode
