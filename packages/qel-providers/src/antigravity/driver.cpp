/*
 * Runs one generate request as a state machine on an event loop and reports its progress to the
 * host as events. Control goes from the start event through checks and, when no project id is
 * given, project discovery to the HTTP transfer. Body pieces enter an SSE buffer, and draining it
 * feeds data lines to the handler that updates the shared stream state. The phase ties the
 * callbacks together: timers, discovery answers and transfer calls test it, so one that comes
 * after the end has no effect. Both the successful and the failing end close the phase first and
 * release the timers and the transfer last.
 */
#include "antigravity/driver.hpp"

#include <mutex>
#include <utility>

#include "antigravity/auth.hpp"
#include "antigravity/events.hpp"
#include "antigravity/metadata.hpp"
#include "antigravity/project.hpp"
#include "antigravity/redaction.hpp"
#include "antigravity/request.hpp"
#include "antigravity/resolve.hpp"
#include "antigravity/sse.hpp"
#include "antigravity/stream.hpp"
#include "qel/http/error_body.hpp"
#include "qel/http/exchange.hpp"
#include "qel/http/url.hpp"
#include "qel/json/member.hpp"
#include "qel/json/value.hpp"

namespace qel::providers::antigravity {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kMissingToken = "Missing Antigravity OAuth access token";
constexpr std::string_view kRetired =
    "This Antigravity model is no longer offered. Choose another model.";
constexpr std::string_view kRequestFailed = "Antigravity request failed: ";
constexpr std::string_view kReadFailed = "Antigravity stream read failed: ";
// What is kept of a failure status's body.
constexpr std::size_t kMaxErrorBody = 1024 * 1024;

// Any host passes over https. Plain http passes only when the host equals one of the loopback
// spellings in full, so a longer name that merely begins with "localhost" fails, as does a URL
// that cannot be parsed.
bool secure_or_loopback(std::string_view url) {
  auto parsed = http::parse_url(url);
  if (!parsed) return false;
  if (parsed->scheme == "https") return true;
  const std::string& host = parsed->host;
  return parsed->scheme == "http" &&
         (host == "127.0.0.1" || host == "[::1]" || host == "::1" || host == "localhost");
}

class Driver;

// Hands the transfer's calls to the driver on the loop's thread.
class GenerateTransfer final : public http::TransferHandler {
 public:
  explicit GenerateTransfer(std::shared_ptr<Driver> driver) : driver_(std::move(driver)) {}
  http::BodyAction on_head(const http::ResponseHead& head) override;
  http::BodyAction on_body(std::string_view piece) override;
  void on_complete(const http::TransferOutcome& outcome) override;

 private:
  // A strong reference: while the transfer runs, its handler is what keeps the driver alive.
  std::shared_ptr<Driver> driver_;
};

// Nobody outside holds the driver for long. The posted start holds it first, then the deadline
// timer until a success status, and the transfer's handler until completion. The other timers, the
// limit watch and the discovery answer hold weak pointers, so they do not prolong its life and
// must cope with finding it gone.
class Driver : public std::enable_shared_from_this<Driver> {
 public:
  // The limit is counted from construction, so time spent queued before start runs is part of it.
  // It reads `in_`, not `inputs`, which has been moved from by then; this relies on in_ being
  // declared before at_.
  Driver(http::Loop& loop, StreamTaskInputs inputs)
      : loop_(loop), in_(std::move(inputs)), at_(Clock::now() + in_.timings.pre_response) {}

  void start();
  http::BodyAction on_head(const http::ResponseHead& head);
  http::BodyAction on_body(std::string_view piece);
  void on_complete(const http::TransferOutcome& outcome);

 private:
  // Opening means the request is sent but no head has come. ErrorBody and Streaming are the two
  // ways to read a body, chosen by the status. Ended is final.
  enum class Phase { Setup, Preparing, Discovery, Opening, ErrorBody, Streaming, Ended };

  // Tells whether on_limit and the deadline timer may end the task. During Setup they may not;
  // prepare checks for an abort itself as its first step.
  bool raced() const { return phase_ != Phase::Setup && phase_ != Phase::Ended; }
  std::optional<std::string> check_deadline();
  void on_limit();
  void on_deadline_timer();
  void arm_idle_timer();
  void on_idle_timer();
  void arm_grace_timer();
  void on_grace_timer();
  void arm_held_timer();
  void on_held_timer();

  void prepare();
  void on_project(Result<json::Value> result);
  void open_stream();
  void drain();
  void finish();
  void fail(std::string text, http::TextEnd end = http::TextEnd::Whole);
  void release();

  http::Loop& loop_;
  StreamTaskInputs in_;

  // The pre-response limit: `limit` follows the abort and is also cancelled
  // by the task itself; `enabled` goes false at the first success status.
  Clock::time_point at_;
  http::CancelToken limit_;
  bool enabled_ = true;
  http::CancelSubscription abort_to_limit_;
  http::CancelSubscription limit_watch_;
  std::optional<http::Loop::TimerId> deadline_timer_;

  Phase phase_ = Phase::Setup;
  AntigravityStreamState state_;
  RedactionContext redaction_;
  std::string access_token_;
  std::string project_id_;
  ProjectWait project_wait_;
  std::shared_ptr<http::Loop> discovery_loop_;

  std::optional<http::Loop::TransferId> transfer_;
  int status_ = 0;
  std::string error_body_;
  bool error_body_cut_ = false;  // stopped at kMaxErrorBody
  SseBuffer events_buffer_;
  ChunkReading chunk_reading_;
  // Passed to the buffer, and decides what an exhausted buffer means in drain: wait for the next
  // piece, or finish.
  bool stream_ended_ = false;
  ChunkOutcome last_outcome_ = ChunkOutcome::Continue;
  // Start of the current silence, set by the head and by every piece; the idle limit is measured
  // from it.
  Clock::time_point last_piece_;
  std::optional<http::Loop::TimerId> idle_timer_;
  std::optional<http::Loop::TimerId> grace_timer_;
  // Sends the thinking held back when its 40 ms pass with no piece to carry
  // it.
  std::optional<http::Loop::TimerId> held_timer_;
};

http::BodyAction GenerateTransfer::on_head(const http::ResponseHead& head) {
  return driver_->on_head(head);
}
http::BodyAction GenerateTransfer::on_body(std::string_view piece) {
  return driver_->on_body(piece);
}
void GenerateTransfer::on_complete(const http::TransferOutcome& outcome) {
  driver_->on_complete(outcome);
  // Gives up the reference at once, so the driver's life does not depend on how long the handler
  // itself is kept.
  driver_.reset();
}

// The order matters: the limit and its timer come first, then the known credentials, and only then
// the first step that can fail, because fail redacts its text with what has been registered so
// far.
void Driver::start() {
  const std::weak_ptr<Driver> weak = weak_from_this();
  abort_to_limit_ = in_.abort.subscribe([limit = limit_] { limit.cancel(); });
  limit_watch_ = limit_.subscribe([this, weak] {
    // Posted instead of called directly, because finish and fail cancel this token themselves. By
    // the time on_limit runs, the phase is Ended and it returns without a second ending.
    loop_.post([weak] {
      if (auto self = weak.lock()) self->on_limit();
    });
  });
  // Until the first success status this timer keeps the task alive: while
  // discovery runs nothing else holds it.
  deadline_timer_ = loop_.add_timer(in_.timings.pre_response,
                                    [self = shared_from_this()] { self->on_deadline_timer(); });

  state_ = partial_message(in_.model, now_unix_ms());
  if (const std::string* key = json::string_member(in_.options, "apiKey")) {
    // Registers the key whole, including a project part after the bar; prepare registers the bare
    // token separately once it has split the key.
    add_known_credential(redaction_, *key);
  }
  // An answering proxy may echo the credentials it was sent.
  if (in_.config.transport && in_.config.transport->client) {
    if (const auto& proxy = in_.config.transport->client->options().proxy) {
      http::add_proxy_credentials(redaction_, *proxy);
    }
  }

  auto partial = snapshot_of(state_);
  if (!partial) return fail(partial.error());
  if (auto sent = emit_event(ai::StartEvent{std::move(*partial)}, in_.events); !sent) {
    return fail(sent.error());
  }
  phase_ = Phase::Preparing;
  prepare();
}

// Gives the text to fail with, or nothing when the task may go on. An abort is tested first, so a
// task both aborted and late reports the abort. A limit cancelled without the time being up also
// reads as an abort.
std::optional<std::string> Driver::check_deadline() {
  if (in_.abort.is_cancelled()) return std::string(kOperationAborted);
  if (enabled_ && Clock::now() >= at_) {
    limit_.cancel();
    return std::string(kPreResponseLimit);
  }
  if (limit_.is_cancelled()) return std::string(kOperationAborted);
  return std::nullopt;
}

void Driver::on_limit() {
  if (!raced()) return;
  fail(check_deadline().value_or(std::string(kOperationAborted)));
}

void Driver::on_deadline_timer() {
  // The timer has fired, so its id is forgotten before anything can reach release and try to
  // cancel it.
  deadline_timer_.reset();
  if (!raced() || !enabled_) return;
  if (auto text = check_deadline()) {
    fail(std::move(*text));
    return;
  }
  // The clock has not quite reached the limit: wait for the rest.
  const auto rest = std::chrono::ceil<std::chrono::milliseconds>(at_ - Clock::now());
  // Rounded up and at least 1 ms: a rest of 0.4 ms waits 1 ms, where rounding down would wait 0
  // and fire again too early.
  deadline_timer_ = loop_.add_timer(std::max(rest, std::chrono::milliseconds(1)),
                                    [self = shared_from_this()] { self->on_deadline_timer(); });
}

// Local checks come first and end the task before anything is sent. A key that carries a project
// id then leads straight to open_stream; otherwise discovery is started and on_project continues
// from its answer.
void Driver::prepare() {
  if (auto text = check_deadline()) return fail(std::move(*text));
  if (in_.config.unusable_setting) return fail(*in_.config.unusable_setting);
  // The project calls go to the same origin unless it is the daily
  // endpoint, whose setting is checked where it is read.
  if (!secure_or_loopback(in_.config.base_url + "/")) return fail(std::string(kInsecureBaseUrl));
  const std::string* key = json::string_member(in_.options, "apiKey");
  if (key == nullptr || key->empty()) return fail(std::string(kMissingToken));
  const std::string& credential = *key;
  const std::size_t bar = credential.find('|');
  // Split at the first bar: "tok|proj" gives token "tok" and project "proj". Without a bar, substr
  // takes the whole key and the project stays empty; "tok|" also leaves it empty and leads to
  // discovery.
  access_token_ = credential.substr(0, bar);
  if (bar != std::string::npos) project_id_ = credential.substr(bar + 1);
  if (access_token_.empty()) return fail(std::string(kMissingToken));
  add_known_credential(redaction_, access_token_);

  const std::string* id = json::string_member(in_.model, "id");
  if (is_retired_model(id != nullptr ? std::string_view(*id) : std::string_view())) {
    return fail(std::string(kRetired));
  }
  if (!project_id_.empty()) {
    add_known_project_id(redaction_, project_id_);
    return open_stream();
  }

  const std::string refresh = refresh_for_access(access_token_);
  const RefreshParts parts = parse_refresh_parts(refresh);
  if (parts.project_id) add_known_project_id(redaction_, *parts.project_id);
  if (parts.managed_project_id) add_known_project_id(redaction_, *parts.managed_project_id);
  // Discovery sends the refresh string on; an error text that echoes it, or
  // the token at its head, must not show them.
  add_known_credential(redaction_, refresh);
  add_known_credential(redaction_, parts.refresh_token);
  json::Value auth = json::Value::object();
  auth["type"] = "oauth";
  auth["refresh"] = refresh;
  auth["access"] = access_token_;
  // The key carries no expiry, so one a minute (60000 ms) ahead is filled in.
  auth["expires"] = now_unix_ms() + 60000;

  // Discovery blocks its own thread on requests of its own loop; the answer
  // comes back through this loop.
  auto discovery_loop = http::Loop::create();
  if (!discovery_loop) return fail(std::string(kRequestFailed) + discovery_loop.error());
  discovery_loop_ = std::move(*discovery_loop);
  phase_ = Phase::Discovery;
  const std::weak_ptr<Driver> weak = weak_from_this();
  http::Loop* loop = &loop_;
  project_wait_ = resolve_project_async(
      auth, project_resolution_state(), in_.config.transport, discovery_loop_,
      [weak, loop](Result<json::Value> result) {
        auto shared = std::make_shared<Result<json::Value>>(std::move(result));
        // The callback only posts. The weak pointer is locked on this loop's thread, so the driver
        // is neither used nor destroyed on the thread that brings the answer, and an answer for a
        // driver already gone is dropped.
        loop->post([weak, shared] {
          if (auto self = weak.lock()) self->on_project(std::move(*shared));
        });
      });
}

// An answer arriving after the task has ended is ignored. The deadline is checked before the
// result, so a discovery that failed because of the limit or an abort is reported as that.
void Driver::on_project(Result<json::Value> result) {
  if (phase_ != Phase::Discovery) return;
  if (auto text = check_deadline()) return fail(std::move(*text));
  if (!result) return fail(result.error());
  // A missing id gives an empty project, and the request is still sent with it.
  project_id_ = json::string_member_or(*result, "effectiveProjectId", "");
  add_known_project_id(redaction_, project_id_);
  open_stream();
}

void Driver::open_stream() {
  // The lambda bounds the lock: the session store is shared between tasks, and its mutex is let go
  // before the transfer starts.
  Result<PreparedRequest> prepared = [&]() -> Result<PreparedRequest> {
    SessionStore& store = session_store();
    std::lock_guard lock(store.mutex);
    return build_generate_request(in_.model, in_.context, in_.options, store, now_unix_ms());
  }();
  if (!prepared) return fail(prepared.error());

  const std::string url = in_.config.base_url + "/v1internal:streamGenerateContent?alt=sse";
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Authorization", "Bearer " + access_token_},
                     {"Content-Type", "application/json"},
                     {"User-Agent", in_.config.transport->userAgent}};
  request.body = build_request_envelope(*prepared, project_id_);
  // Set before the transfer starts, because on_head turns away a head that finds any other phase.
  phase_ = Phase::Opening;
  transfer_ = loop_.start(in_.config.transport->client, std::move(request),
                          std::make_shared<GenerateTransfer>(shared_from_this()));
}

// The deadline is tested again here because a head can arrive just past the limit, before the
// timer has had its turn.
http::BodyAction Driver::on_head(const http::ResponseHead& head) {
  if (phase_ != Phase::Opening) return http::BodyAction::Stop;
  if (auto text = check_deadline()) {
    fail(std::move(*text));
    return http::BodyAction::Stop;
  }
  status_ = head.status;
  last_piece_ = Clock::now();
  // The pre-response limit stays in force while an error body is read, so a slow one is ended by
  // whichever of the two limits comes first.
  if (status_ < 200 || status_ > 299) {
    phase_ = Phase::ErrorBody;
    arm_idle_timer();
    return http::BodyAction::Continue;
  }
  // A success status: the pre-response limit no longer applies.
  enabled_ = false;
  // This also drops the timer's strong reference; from here on the transfer's handler keeps the
  // driver alive.
  if (deadline_timer_) loop_.cancel_timer(*deadline_timer_);
  deadline_timer_.reset();
  phase_ = Phase::Streaming;
  arm_idle_timer();
  return http::BodyAction::Continue;
}

http::BodyAction Driver::on_body(std::string_view piece) {
  last_piece_ = Clock::now();
  if (phase_ == Phase::ErrorBody) {
    if (http::keep_error_body_piece(error_body_, piece, kMaxErrorBody)) {
      return http::BodyAction::Continue;
    }
    error_body_cut_ = true;
    return http::BodyAction::Stop;
  }
  if (phase_ != Phase::Streaming) return http::BodyAction::Stop;
  // The budget grows by the piece before the piece is drained, so the events it gives rise to can
  // already draw on it.
  state_.budget.receive(piece.size());
  events_buffer_.push(piece);
  state_.now = last_piece_;
  drain();
  arm_held_timer();
  // drain may have ended the task through finish or fail; the phase is how that reaches the
  // transfer.
  return phase_ == Phase::Streaming ? http::BodyAction::Continue : http::BodyAction::Stop;
}

void Driver::on_complete(const http::TransferOutcome& outcome) {
  // The transfer is over, so its id is cleared before any ending below lets release cancel it.
  transfer_.reset();
  if (phase_ == Phase::Opening || phase_ == Phase::ErrorBody || phase_ == Phase::Streaming) {
    const std::string status_text = std::string(kRequestFailed) + "HTTP " + std::to_string(status_);
    // A coded body of an error status still says which status it was: a
    // 401 tells the user to sign in again.
    if (phase_ == Phase::ErrorBody && outcome.failed() &&
        outcome.error.kind == http::TransferError::Kind::ContentCoding) {
      return fail(status_text + " " + outcome.error.summary);
    }
    // A body stopped at its bound ends the transfer as a failure of its own.
    if (outcome.failed() && !error_body_cut_) {
      // Past Opening a head has been seen, so the failure is one of reading the stream; before
      // that it is the request itself that failed.
      const bool head = phase_ != Phase::Opening;
      const std::string cause = http::client_error_text(
          outcome.error, head, in_.config.base_url + "/v1internal:streamGenerateContent?alt=sse");
      return fail(std::string(head ? kReadFailed : kRequestFailed) + cause);
    }
    if (phase_ == Phase::ErrorBody) {
      return fail(status_text + " " + decode_body_text(error_body_),
                  error_body_cut_ ? http::TextEnd::Cut : http::TextEnd::Whole);
    }
    if (phase_ == Phase::Streaming) {
      // With the flag set, drain takes what the buffer still holds and then calls finish, which
      // decides whether the stream was complete.
      stream_ended_ = true;
      state_.now = Clock::now();
      drain();
    }
  }
}

// Takes data lines until the buffer has none ready. Done finishes at once and leaves later lines
// unread, while AwaitUsage keeps reading and starts the grace period. A line giving AwaitUsage
// again restarts that period, since arming cancels the earlier timer.
void Driver::drain() {
  while (phase_ == Phase::Streaming) {
    const auto next = events_buffer_.next_data(stream_ended_);
    if (!next) return fail(std::string(kReadFailed) + next.error());
    if (!*next) {
      if (stream_ended_) finish();
      return;
    }
    const auto handled = handle_data_line(state_, chunk_reading_, **next, in_.events);
    if (!handled) continue;  // a line that is no JSON text is skipped
    const Result<ChunkOutcome>& outcome = *handled;
    if (!outcome) return fail(outcome.error());
    if (*outcome == ChunkOutcome::Done) return finish();
    last_outcome_ = *outcome;
    if (last_outcome_ == ChunkOutcome::AwaitUsage) arm_grace_timer();
  }
}

// Without an idle limit no timer exists. Pieces do not move the timer; it checks the silence when
// it fires. With a limit of 30 s and a piece at 20 s, it fires at 30 s, finds 10 s of silence and
// is armed for 20 s more.
void Driver::arm_idle_timer() {
  if (!in_.config.idle_limit) return;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
      last_piece_ + *in_.config.idle_limit - Clock::now());
  const std::weak_ptr<Driver> weak = weak_from_this();
  idle_timer_ = loop_.add_timer(std::max(wait, std::chrono::milliseconds(0)), [weak] {
    if (auto self = weak.lock()) self->on_idle_timer();
  });
}

void Driver::on_idle_timer() {
  idle_timer_.reset();
  if (phase_ != Phase::ErrorBody && phase_ != Phase::Streaming) return;
  if (Clock::now() >= last_piece_ + *in_.config.idle_limit) return fail(std::string(kIdleLimit));
  arm_idle_timer();  // a piece came meanwhile: the silence counts from it
}

void Driver::arm_grace_timer() {
  if (grace_timer_) loop_.cancel_timer(*grace_timer_);
  const std::weak_ptr<Driver> weak = weak_from_this();
  grace_timer_ = loop_.add_timer(in_.timings.usage_grace, [weak] {
    if (auto self = weak.lock()) self->on_grace_timer();
  });
}

// Usage that does not come in time is no error: the task finishes with what it has.
void Driver::on_grace_timer() {
  grace_timer_.reset();
  if (phase_ != Phase::Streaming) return;
  finish();
}

// The last flush only moves later, so an armed timer is never late.
void Driver::arm_held_timer() {
  if (phase_ != Phase::Streaming || held_timer_) return;
  const auto due = held_due(state_);
  if (!due) return;
  // The due time may already have passed, so the wait is raised to 0 below.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
  const std::weak_ptr<Driver> weak = weak_from_this();
  held_timer_ = loop_.add_timer(std::max(wait, std::chrono::milliseconds(0)), [weak] {
    if (auto self = weak.lock()) self->on_held_timer();
  });
}

// Held content the budget cannot carry yet waits for the next piece, which
// grows the budget; the timer is armed again only when that piece came.
void Driver::on_held_timer() {
  held_timer_.reset();
  if (phase_ != Phase::Streaming) return;
  state_.now = Clock::now();
  if (auto sent = offer_held(state_, in_.events, true); !sent) return fail(sent.error());
  // Still due after the offer means the content was not sent. Arming again would give a wait of 0
  // ms and keep the loop spinning without progress.
  if (const auto due = held_due(state_); due && *due <= state_.now) return;
  arm_held_timer();
}

// Reached from a Done outcome, the end of the stream or the grace timer. Each check that does not
// hold turns the ending into fail, so the host gets an error event in place of the done event.
void Driver::finish() {
  phase_ = Phase::Ended;  // no race is waiting any more
  limit_.cancel();
  if (in_.abort.is_cancelled()) return fail("Request was aborted");
  if (!state_.finish_reason) {
    return fail("Antigravity stream ended without a terminal candidate response");
  }
  if (state_.message.size() == 0) {
    return fail("Antigravity returned an empty response (" + *state_.finish_reason + ")");
  }
  if (auto synced = sync_usage(state_); !synced) return fail(synced.error());
  const ai::StopReason stop = state_.message.head().stopReason;
  // Length and ToolUse keep their meaning; any other stop reason is reported as Stop.
  const ai::DoneReason reason = stop == ai::StopReason::Length    ? ai::DoneReason::Length
                                : stop == ai::StopReason::ToolUse ? ai::DoneReason::ToolUse
                                                                  : ai::DoneReason::Stop;
  if (auto sent = emit_event(ai::DoneEvent{reason, state_.message.message()}, in_.events); !sent) {
    return fail(sent.error());
  }
  // Rotated only once the done event has been delivered. A turn that stops for tool use keeps its
  // execution id.
  if (stop == ai::StopReason::Stop || stop == ai::StopReason::Length) {
    SessionStore& store = session_store();
    std::lock_guard lock(store.mutex);
    (void)store.rotate_execution_id(session_key(in_.context, in_.options));
  }
  release();
}

// May be called in any phase, also from finish after the phase is already Ended. The failures of
// the calls inside are ignored on purpose: reporting them would mean calling fail again.
void Driver::fail(std::string text, http::TextEnd end) {
  phase_ = Phase::Ended;
  limit_.cancel();
  // Read once, so the message's stop reason and the event's reason agree. With the abort set, the
  // task counts as aborted whatever text was passed in.
  const bool aborted = in_.abort.is_cancelled();
  // A message that cannot be read has no event to carry it; usage that
  // cannot be read leaves the last counts that could.
  if (!state_.unreadable) {
    // The host hears of the thinking held back before the end, as it would
    // have had no delta been held.
    (void)offer_held(state_, in_.events, false);
    (void)sync_usage(state_);
    ai::AssistantMessage& head = state_.message.edit_head();
    head.stopReason = aborted ? ai::StopReason::Aborted : ai::StopReason::Error;
    // Redacted before the message is copied into the event, so the host sees only the redacted
    // text; `end` tells the redaction whether the text was cut off.
    head.errorMessage = redact_error_text(text, redaction_, end);
    const ai::ErrorReason reason = aborted ? ai::ErrorReason::Aborted : ai::ErrorReason::Error;
    (void)emit_event(ai::ErrorEvent{reason, state_.message.message()}, in_.events);
  }
  release();
}

// Cancelling the deadline timer matters most: it holds a strong reference and would otherwise keep
// the driver alive until it fired. Callbacks already posted can still arrive afterwards and are
// stopped by their phase tests.
void Driver::release() {
  project_wait_.cancel();
  if (transfer_) loop_.cancel(*transfer_);
  for (auto* timer : {&deadline_timer_, &idle_timer_, &grace_timer_, &held_timer_}) {
    if (*timer) loop_.cancel_timer(**timer);
    timer->reset();
  }
  limit_watch_.reset();
  abort_to_limit_.reset();
}

}  // namespace

// Returns before anything has run; start follows on the loop. It cannot be part of the
// constructor, because weak_from_this and shared_from_this work only once a shared_ptr owns the
// driver.
void run_stream_task(http::Loop& loop, StreamTaskInputs inputs) {
  auto driver = std::make_shared<Driver>(loop, std::move(inputs));
  loop.post([driver] { driver->start(); });
}

}  // namespace qel::providers::antigravity
