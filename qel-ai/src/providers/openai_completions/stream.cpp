// The completion stream task: prepares the request, sends it with retries,
// reads the server-sent events and turns the chunks into events, ending the
// stream with exactly one done or error event. It lives on the HTTP loop,
// kept alive by the transfer, timer or post that will call it next.
#include <algorithm>
#include <limits>

#include "ai_error.hpp"
#include "qel/ai/chat_chunks.hpp"
#include "qel/ai/http_client.hpp"
#include "qel/ai/openai_completions.hpp"
#include "qel/http/redaction.hpp"
#include "qel/json/member.hpp"
#include "qel/text/white_space.hpp"
#include "retry.hpp"
#include "sse.hpp"

namespace qel::ai {
namespace {

using namespace std::chrono_literals;

std::chrono::milliseconds millis(uint64_t value) {
  const auto max =
      static_cast<uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(std::min(value, max)));
}

// Unicode trimming walks the whole text; a chunk that starts and ends with
// visible ASCII, which is nearly every chunk, has nothing to trim.
std::string_view trim(std::string_view text) {
  const auto visible = [](char c) { return c > 0x20 && c < 0x7F; };
  if (!text.empty() && visible(text.front()) && visible(text.back())) return text;
  return text::trim_unicode_whitespace(text);
}

class StreamTask : public ResponseReceiver, public std::enable_shared_from_this<StreamTask> {
 public:
  StreamTask(EventSender sender, const OpenAiCompletionsProvider& provider, const Model& model,
             const Context& context, const StreamOptions& options, http::Loop& loop)
      : sender_(std::move(sender)),
        provider_(provider),
        model_(model),
        context_(context),
        options_(options),
        loop_(loop),
        reader_(options.cancel) {}

  void run();

  void on_accepted(const http::ResponseHead& head, http::Loop::TransferId transfer) override;
  http::BodyAction on_body(std::string_view bytes) override;
  void on_body_end(const http::TransferOutcome& outcome) override;
  void on_failed(AiError error) override {
    end_with_failure(format_ai_error(error), error.kind,
                     error.message_cut ? http::TextEnd::Cut : http::TextEnd::Whole);
  }

 private:
  void drain(SteadyTime now);
  bool handle_event(std::string_view data, SteadyTime now);
  bool handle_chunk_tree(std::string_view data, SteadyTime now);
  void end_with_failure(std::string text, AiError::Kind kind,
                        http::TextEnd text_end = http::TextEnd::Whole);
  void finish();
  void end();
  void arm_idle_timer();
  void on_idle_timer();
  void arm_held_timer();
  void on_held_timer();

  EventSender sender_;
  OpenAiCompletionsProvider provider_;
  Model model_;
  Context context_;
  StreamOptions options_;
  http::Loop& loop_;
  ChatStreamState state_;
  SseReader reader_;
  // What the request carries that its error texts must not show.
  http::RedactionContext redaction_;
  json::PullReader chunk_reader_;  // kept for its buffers from chunk to chunk
  http::Loop::TransferId transfer_ = 0;
  std::optional<http::Loop::TimerId> idle_timer_;
  // Sends the held deltas when their 40 ms pass with no piece to carry them.
  std::optional<http::Loop::TimerId> held_timer_;
  SteadyTime held_timer_at_;
  bool streaming_ = false;
  bool ended_ = false;
};

void StreamTask::run() {
  state_ = new_chat_stream_state(model_);
  const std::optional<std::string> key =
      resolve_api_key(provider_.apiKey, options_, provider_.allowEnvironmentKey);
  HeaderMap headers;
  if (model_.headers) {
    for (const auto& [name, value] : *model_.headers) set_header(headers, name, value);
  }
  if (options_.headers) {
    for (const auto& [name, value] : *options_.headers) set_header(headers, name, value);
  }
  set_authorization(headers, key);
  ensure_user_agent(headers);
  if (key) http::add_known_credential(redaction_, *key);
  http::add_secret_header_values(redaction_, headers);
  // An answering proxy may echo the credentials it was sent.
  if (provider_.client && provider_.client->options().proxy) {
    http::add_proxy_credentials(redaction_, *provider_.client->options().proxy);
  }
  if (provider_.keyRequired && !has_auth_header(headers)) {
    end_with_failure("No API key for provider: " + model_.provider, AiError::Kind::HttpError);
    return;
  }

  auto request = std::make_shared<PreparedRequest>();
  request->client = provider_.client;
  request->url = chat_completions_url(model_.baseUrl);
  request->headers = std::move(headers);
  request->body = build_chat_request(model_, context_, options_);
  // 0 means no limit: an immediate time-out on every attempt helps no one.
  request->timeout = options_.timeoutMs ? millis(*options_.timeoutMs) : 600000ms;
  request->cancel = options_.cancel;
  const uint32_t budget = options_.maxRetries.value_or(0);
  // The body is written; the conversation is not needed any more.
  context_ = Context{};
  send_with_retry(loop_, std::move(request), budget, shared_from_this());
}

void StreamTask::on_accepted(const http::ResponseHead&, http::Loop::TransferId transfer) {
  if (ended_) return;
  transfer_ = transfer;
  streaming_ = true;
  emit_start(state_, sender_);
  reader_ = SseReader(options_.cancel);
  reader_.keep_lines(false);  // only the data is read here
  if (!options_.streamIdleTimeoutMs) {
    reader_.set_idle_limit(300000ms);
  } else if (*options_.streamIdleTimeoutMs == 0) {
    reader_.set_idle_limit(std::nullopt);
  } else {
    reader_.set_idle_limit(millis(*options_.streamIdleTimeoutMs));
  }
  arm_idle_timer();
}

http::BodyAction StreamTask::on_body(std::string_view bytes) {
  if (ended_) return http::BodyAction::Stop;
  // The events of one piece reach the consumer together, as the piece came.
  const EventSender::Hold hold(sender_);
  receive_answer_bytes(state_, bytes.size());
  reader_.on_chunk(bytes);
  drain(std::chrono::steady_clock::now());
  arm_held_timer();
  return ended_ ? http::BodyAction::Stop : http::BodyAction::Continue;
}

void StreamTask::on_body_end(const http::TransferOutcome& outcome) {
  if (ended_) return;
  if (outcome.failed()) {
    const AiError error =
        outcome.cancelled() ? SseReader::aborted() : reader_.read_failure(outcome.error);
    end_with_failure(format_ai_error(error), error.kind);
    return;
  }
  reader_.on_end();
  drain(std::chrono::steady_clock::now());
}

void StreamTask::drain(SteadyTime now) {
  http::SseEventView event;
  while (!ended_) {
    if (reader_.read_view(event)) {
      if (!handle_event(event.data, now)) return;
      continue;
    }
    const SseStop stop = reader_.stopped();
    if (std::holds_alternative<SseNeedMore>(stop)) return;
    if (std::holds_alternative<SseEnd>(stop)) {
      finish();
    } else {
      const AiError& error = std::get<AiError>(stop);
      end_with_failure(format_ai_error(error), error.kind);
    }
  }
}

// False once the event ended the stream.
bool StreamTask::handle_event(std::string_view data, SteadyTime now) {
  const std::string_view trimmed = trim(data);
  if (trimmed == "[DONE]") {
    finish();
    return false;
  }
  if (trimmed.empty()) return true;
  if (ChatChunkFields fields; read_chat_chunk_text(chunk_reader_, data, fields)) {
    apply_chat_chunk(state_, sender_, fields, now);
  } else if (!handle_chunk_tree(data, now)) {
    return false;
  }
  if (state_.limitError) {
    end_with_failure(*state_.limitError, AiError::Kind::ProviderError);
    return false;
  }
  return true;
}

// A chunk that only its tree reads rightly; false once it ended the stream.
bool StreamTask::handle_chunk_tree(std::string_view data, SteadyTime now) {
  auto chunk = json::parse(data);
  if (!chunk) {
    end_with_failure("failed to parse OpenAI SSE chunk: " + chunk.error(), AiError::Kind::SseError);
    return false;
  }
  if (const json::Value* error = json::object_member(*chunk, "error")) {
    if (const std::string* message = json::string_member(*error, "message")) {
      end_with_failure(*message, AiError::Kind::ProviderError);
      return false;
    }
  }
  parse_chat_chunk(state_, sender_, *chunk, now);
  return true;
}

void StreamTask::end_with_failure(std::string text, AiError::Kind kind, http::TextEnd text_end) {
  if (ended_) return;
  const bool aborted = kind == AiError::Kind::AbortError;
  AssistantMessage& head = state_.message.edit_head();
  head.errorMessage = http::redact_error_text(text, redaction_, text_end);
  head.stopReason = aborted ? StopReason::Aborted : StopReason::Error;
  flush_pending_deltas(state_, sender_, std::chrono::steady_clock::now());
  sender_.push(
      ErrorEvent{aborted ? ErrorReason::Aborted : ErrorReason::Error, state_.message.message()});
  end();
}

void StreamTask::finish() {
  if (ended_) return;
  finish_chat_stream(state_, sender_, model_);
  end();
}

// The transfer is stopped by the next body callback's answer, or here when
// none may come.
void StreamTask::end() {
  ended_ = true;
  for (auto* timer : {&idle_timer_, &held_timer_}) {
    if (*timer) loop_.cancel_timer(**timer);
    timer->reset();
  }
  if (streaming_) loop_.cancel(transfer_);
}

void StreamTask::arm_idle_timer() {
  const auto deadline = reader_.idle_deadline();
  if (!deadline) return;
  const auto wait =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - SseReader::Clock::now());
  idle_timer_ =
      loop_.add_timer(std::max(wait, 0ms), [self = shared_from_this()] { self->on_idle_timer(); });
}

void StreamTask::on_idle_timer() {
  idle_timer_.reset();
  if (ended_) return;
  if (options_.cancel.is_cancelled()) {
    end_with_failure(format_ai_error(SseReader::aborted()), AiError::Kind::AbortError);
    return;
  }
  const auto deadline = reader_.idle_deadline();
  if (deadline && SseReader::Clock::now() >= *deadline) {
    const AiError error = SseReader::idle_error();
    end_with_failure(format_ai_error(error), error.kind);
    return;
  }
  arm_idle_timer();  // a piece came in the meantime: wait from it
}

// Armed anew only when a delta falls due before the armed time.
void StreamTask::arm_held_timer() {
  if (ended_ || !state_.heldDue) return;
  if (held_timer_) {
    if (held_timer_at_ <= *state_.heldDue) return;
    loop_.cancel_timer(*held_timer_);
  }
  held_timer_at_ = *state_.heldDue;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(held_timer_at_ -
                                                                 std::chrono::steady_clock::now());
  held_timer_ =
      loop_.add_timer(std::max(wait, 0ms), [self = shared_from_this()] { self->on_held_timer(); });
}

void StreamTask::on_held_timer() {
  held_timer_.reset();
  if (ended_) return;
  {
    const EventSender::Hold hold(sender_);
    flush_due_deltas(state_, sender_, std::chrono::steady_clock::now());
  }
  arm_held_timer();
}

}  // namespace

EventStream stream_openai_completions(const OpenAiCompletionsProvider& provider, const Model& model,
                                      const Context& context, const StreamOptions& options,
                                      http::Loop& loop) {
  auto [sender, stream] = new_event_stream();
  auto task =
      std::make_shared<StreamTask>(std::move(sender), provider, model, context, options, loop);
  loop.post([task] { task->run(); });
  return std::move(stream);
}

}  // namespace qel::ai
