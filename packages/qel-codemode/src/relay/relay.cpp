#include "relay.hpp"

#include <signal.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

#include "engine_server_link.hpp"
#include "host_ledger.hpp"
#include "outcome_check.hpp"
#include "outcome_read.hpp"
#include "qel/json/member.hpp"
#include "qel/platform/fd.hpp"
#include "request_check.hpp"
#include "wire/frames.hpp"
#include "wire/limits.hpp"
#include "wire/values.hpp"

namespace qel::codemode {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using wire::FrameKind;

// How often the worker looks at the cancel flag while the engine computes.
constexpr milliseconds kLookEvery{10};

// A read that leaves a frame unfinished with fewer bytes than this is
// likely one of many small writes: the worker lets more of them arrive
// before it wakes again, so that an engine writing byte by byte costs it
// one read per pause, not one per byte. An honest engine writes a frame at
// once, so its pieces are large; a run of small ones is an engine that
// writes in crumbs, and it gets the longer pause, which holds back how
// many of them the worker takes in a second.
constexpr size_t kSmallRead = 4096;
constexpr milliseconds kCoalesceFor{1};
constexpr int kCrumbsInARow = 8;
constexpr milliseconds kCrumbsPause{10};

// The levels the bootstrap writes, the only ones an honest engine sends.
constexpr std::array<std::string_view, 5> kLogLevels = {"print", "log", "info", "warn", "error"};

// A native output names a result id at most this often: the result
// reference and one per reference part.
constexpr size_t kIdsPerOutcome = 129;

constexpr const char* kFault = "codemode worker panicked; no calls retried";
// A start that failed before any script ran is no panic: its text names the
// step that failed.
constexpr const char* kNoEngine = "codemode engine process unavailable";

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
  Relay(Clock::time_point deadline, const HostRequest& host, const sdk::CancelFlag& cancel,
        const Value& first_page)
      : deadline_(deadline), kill_at_(deadline + kDeadlineGrace), host_(host), cancel_(cancel) {
    ledger_.offer(first_page);
  }

  Value run(const std::string& code) {
    auto engine = start_engine_run(deadline_, cancel_);
    if (!engine) return abandoned({"error", std::string(kNoEngine) + ": " + engine.error()});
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
        // A parse may take long: what came after the run's time is dropped.
        if (auto stop = look()) return abandoned(std::move(*stop));
        Step step = handle(**frame);
        if (step.abandon) return abandoned(std::move(*step.abandon));
        if (step.outcome) return std::move(*step.outcome);
        continue;
      }
      if (small_reads_ > 0 && !reader_.empty()) {
        std::this_thread::sleep_for(small_reads_ >= kCrumbsInARow ? kCrumbsPause : kCoalesceFor);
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
      small_reads_ = *got < kSmallRead ? small_reads_ + 1 : 0;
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
        if (frame.value != true) return {std::nullopt, protocol_broken()};
        // The run is over once the budget refused a block; the engine gets
        // the deadline's grace to end it, which a failing clean-up path of
        // its own may not.
        memory_exceeded_ = true;
        kill_at_ = std::min(kill_at_, Clock::now() + kDeadlineGrace);
        return {};
      case FrameKind::kHostRequest:
        return {std::nullopt, relay_request(frame.value)};
      case FrameKind::kOutcome:
        return finish(frame.text);
      default:
        return {std::nullopt, protocol_broken()};
    }
  }

  std::optional<Abandon> log(Value entry) {
    const std::string* level = json::string_member(entry, "level");
    const std::string* text = json::string_member(entry, "text");
    if (level == nullptr || text == nullptr || entry.size() != 2 ||
        std::find(kLogLevels.begin(), kLogLevels.end(), *level) == kLogLevels.end()) {
      return protocol_broken();
    }
    if (logs_.size() >= kMaxLogEntries || log_bytes_ + text->size() > kMaxLogBytes) {
      return Abandon{"error", kLogBudgetText};
    }
    log_bytes_ += text->size();
    logs_.push_back(std::move(entry));
    return std::nullopt;
  }

  std::optional<Abandon> relay_request(Value& request) {
    if (!well_formed_request(request)) return protocol_broken();
    const std::string op = request["op"].get<std::string>();
    // The run is over for the host once its cancel or deadline came: a
    // request for more work is not relayed, the worker ends the run.
    if ((op == "start" || op == "poll") && cancel_ && cancel_->load()) {
      return Abandon{"cancelled", "codemode cancelled"};
    }
    const auto now = Clock::now();
    if (op == "start" && now >= deadline_)
      return Abandon{"timed_out", "codemode deadline exceeded"};
    if (auto refused = ledger_.refuse(request)) {
      if (*refused == HostLedger::kForeign) return protocol_broken();
      return Abandon{"error", *refused};
    }
    if (op == "start") {
      const int64_t left = std::chrono::ceil<milliseconds>(deadline_ - now).count();
      const uint64_t most = static_cast<uint64_t>(std::clamp<int64_t>(left, 1, kMaxTimeoutMs));
      request["timeoutMs"] = std::min(*json::unsigned_value(request["timeoutMs"]), most);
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
  // it, with the log, the calls and the duration the worker saw itself and a
  // status the run reached; what the engine left with the host but handed
  // over is given back. The engine is killed: a copy of the host made by
  // fork may hold the run's sockets, so letting go of them need not end it.
  Step finish(std::string_view text) {
    auto read =
        read_outcome(text, ledger_.longest_id(), [this] { return Clock::now() >= kill_at_; });
    if (!read) return {std::nullopt, protocol_broken()};
    if (!*read) return {std::nullopt, look()};
    Value& outcome = **read;
    auto handed = check_outcome(outcome, ledger_);
    if (!handed || !reached(outcome["status"].get_ref<const std::string&>())) {
      return {std::nullopt, protocol_broken()};
    }
    engine_.send_kill();
    engine_.close();
    outcome["logs"] = std::move(logs_);
    outcome["calls"] = ledger_.settle(host_, *handed);
    outcome["durationMs"] = spent_ms();
    return {std::move(outcome), std::nullopt};
  }

  // Whether the run got where an outcome of `status` says it got.
  bool reached(const std::string& status) const {
    if (status == "timed_out") return Clock::now() >= deadline_;
    if (status == "cancelled") return cancel_sent_;
    return true;
  }

  uint64_t spent_ms() const {
    const auto spent = std::chrono::duration_cast<milliseconds>(Clock::now() - started_);
    return static_cast<uint64_t>(std::max<int64_t>(0, spent.count()));
  }

  // Gives up at the kill time and at a cancel (a release sets it too),
  // for an engine that stopped reading.
  std::optional<Abandon> send(FrameKind kind, const Value& value) {
    auto written = platform::send_all_until(engine_.channel(), wire::encode_frame(kind, value),
                                            kill_at_, cancel_.get());
    if (written && *written == platform::WriteEnd::kWritten) return std::nullopt;
    if (written && *written == platform::WriteEnd::kCancelled) {
      return Abandon{"cancelled", "codemode cancelled"};
    }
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
    return outcome_without_engine(std::move(why.status), std::move(why.error), std::move(logs_),
                                  std::move(calls), spent_ms());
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
  int small_reads_ = 0;  // in a row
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
                   const sdk::CancelFlag& cancel, const Value& first_page) {
  return Relay(deadline, host, cancel, first_page).run(code);
}

}  // namespace qel::codemode
