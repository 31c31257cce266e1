#pragma once
// What the user sees of an answer at a model's pace, on each stream's state
// with a clock of the benchmark's own (no wall time passes): thinking of
// `seconds` at 75 tokens a second, optionally a pause of the server, then a
// second of text at the same pace. Each thinking byte's lag runs from the
// chunk that brought it to the delta that carried it; the first text
// delta's from the first text chunk. The stream task's timer is played by
// offering held content whenever it falls due between two chunks.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "antigravity/sse.hpp"
#include "antigravity/stream.hpp"
#include "qel/ai/chat_chunks.hpp"
#include "qel/json/json.hpp"
#include "qel/sdk/provider/event_writer.hpp"

namespace qel::providers::bench {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

struct PaceFigure {
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  double first_text_ms = 0;
  double paused_ms = 0;  // the lag of the thinking held when the pause began
  std::size_t sse = 0, events = 0;
};

// One chunk of the answer: its text, when it comes and whether it thinks.
struct PacedChunk {
  std::string token;
  Clock::time_point at;
  bool thinking;
};

inline std::vector<PacedChunk> paced_answer(Clock::time_point t0, int seconds,
                                            std::chrono::milliseconds pause) {
  constexpr int kTokensPerSecond = 75;
  const std::string tokens[] = {"the ", "plan", " is ", "to r", "ead ", "it; "};
  std::vector<PacedChunk> chunks;
  const auto step = std::chrono::microseconds(1000000 / kTokensPerSecond);
  auto at = t0;
  const int thinking = seconds * kTokensPerSecond;
  for (int i = 0; i < thinking + kTokensPerSecond; ++i) {
    if (i == thinking / 2) at += pause;
    chunks.push_back({tokens[i % 6], at, i < thinking});
    at += step;
  }
  return chunks;
}

// Takes the events as the host would at `now`, and keeps the lags.
class PaceWatch {
 public:
  PaceWatch(ai::EventStream& stream, const std::vector<PacedChunk>& chunks)
      : stream_(stream), chunks_(chunks) {}

  void take(Clock::time_point now) {
    while (true) {
      auto next = stream_.next_for(std::chrono::nanoseconds(0));
      if (next.kind != ai::EventStream::Received::Event) return;
      const ai::AssistantMessageEvent& event = *next.event;
      const ai::EventKind kind = ai::event_kind(event);
      if (kind == ai::EventKind::Done || kind == ai::EventKind::Error) continue;
      const abi::HostStr text = writer_.write(event);
      events += text.len;
      std::free(const_cast<char*>(text.ptr));
      if (const auto* delta = std::get_if<ai::ThinkingDeltaEvent>(&event)) {
        delivered_ += delta->delta.size();
        while (next_ < chunks_.size() && chunks_[next_].thinking &&
               seen_ + chunks_[next_].token.size() <= delivered_) {
          seen_ += chunks_[next_].token.size();
          lags_.push_back(Millis(now - chunks_[next_].at).count());
          ++next_;
        }
      }
      if (std::holds_alternative<ai::TextDeltaEvent>(event) && first_text_ < 0) {
        const auto text_start = std::find_if(chunks_.begin(), chunks_.end(),
                                             [](const PacedChunk& c) { return !c.thinking; });
        first_text_ = Millis(now - text_start->at).count();
      }
    }
  }

  PaceFigure figure(std::size_t sse, std::size_t pause_index) {
    PaceFigure out;
    out.sse = sse;
    out.events = events;
    if (pause_index < lags_.size()) out.paused_ms = lags_[pause_index];
    std::vector<double> sorted = lags_;
    std::sort(sorted.begin(), sorted.end());
    if (!sorted.empty()) {
      out.p50_ms = sorted[sorted.size() / 2];
      out.p99_ms = sorted[sorted.size() * 99 / 100];
      out.max_ms = sorted.back();
    }
    out.first_text_ms = first_text_;
    return out;
  }
  std::size_t events = 0;

 private:
  ai::EventStream& stream_;
  const std::vector<PacedChunk>& chunks_;
  sdk::provider::HostEventWriter writer_;
  std::size_t delivered_ = 0, seen_ = 0, next_ = 0;
  std::vector<double> lags_;
  double first_text_ = -1;
};

// The last thinking chunk before the pause.
inline std::size_t pause_index(int seconds) {
  return static_cast<std::size_t>(seconds * 75 / 2 - 1);
}

inline std::string pace_chat_chunk(const PacedChunk& chunk) {
  json::Value delta = {{chunk.thinking ? "reasoning_content" : "content", chunk.token}};
  // The fields a real server sends with every chunk, which the budget
  // grows with.
  return "data: " +
         json::write(
             json::Value{{"id", "chatcmpl-0123456789abcdef"},
                         {"object", "chat.completion.chunk"},
                         {"created", 1766000000},
                         {"model", "bench-model"},
                         {"choices", json::Value::array({{{"index", 0}, {"delta", delta}}})}}) +
         "\n\n";
}

inline PaceFigure compatible_paced(int seconds, std::chrono::milliseconds pause = {}) {
  auto [sender, stream] = ai::new_event_stream();
  ai::Model model;
  model.id = "bench";
  model.provider = "proxy";
  const auto t0 = Clock::now();
  const std::vector<PacedChunk> chunks = paced_answer(t0, seconds, pause);
  PaceWatch watch(stream, chunks);
  ai::ChatStreamState state = ai::new_chat_stream_state(model, t0);
  ai::emit_start(state, sender);
  std::size_t sse = 0;
  for (const PacedChunk& chunk : chunks) {
    while (state.heldDue && *state.heldDue <= chunk.at) {
      const auto due = *state.heldDue;
      ai::flush_due_deltas(state, sender, due);
      watch.take(due);
    }
    const std::string text = pace_chat_chunk(chunk);
    sse += text.size();
    ai::receive_answer_bytes(state, text.size());
    ai::parse_chat_chunk(state, sender, *json::parse(std::string_view(text).substr(6)), chunk.at);
    watch.take(chunk.at);
  }
  const auto end = chunks.back().at + std::chrono::milliseconds(13);
  const std::string finish =
      "data: " +
      json::write(json::Value{{"choices", json::Value::array({{{"delta", json::Value::object()},
                                                               {"finish_reason", "stop"}}})}}) +
      "\n\n";
  sse += finish.size();
  ai::receive_answer_bytes(state, finish.size());
  ai::parse_chat_chunk(state, sender, *json::parse(std::string_view(finish).substr(6)), end);
  ai::finish_chat_stream(state, sender, model);
  watch.take(end);
  return watch.figure(sse, pause_index(seconds));
}

inline std::string pace_gemini_chunk(const PacedChunk& chunk, const char* finish = nullptr) {
  json::Value part = {{"text", chunk.token}};
  if (chunk.thinking) part["thought"] = true;
  json::Value candidate = {{"content", {{"role", "model"}, {"parts", json::Value::array({part})}}}};
  if (finish != nullptr) candidate["finishReason"] = finish;
  return "data: " +
         json::write(json::Value{{"response",
                                  {{"candidates", json::Value::array({candidate})},
                                   {"responseId", "bench-response-0123456789"},
                                   {"modelVersion", "bench-model"}}}}) +
         "\n\n";
}

inline PaceFigure antigravity_paced(int seconds, std::chrono::milliseconds pause = {}) {
  namespace ag = providers::antigravity;
  auto channel = ai::new_event_stream();
  ai::EventSender& sender = channel.first;
  ai::EventStream& stream = channel.second;
  const json::Value model = {
      {"id", "bench"}, {"api", "google-generative-ai"}, {"provider", "antigravity"}};
  ag::AntigravityStreamState state = ag::partial_message(model, 0);
  const auto t0 = Clock::now();
  state.last_flush = t0;
  const std::vector<PacedChunk> chunks = paced_answer(t0, seconds, pause);
  PaceWatch watch(stream, chunks);
  std::size_t sse = 0;
  const auto apply = [&](const std::string& text, Clock::time_point at) {
    sse += text.size();
    state.budget.receive(text.size());
    state.now = at;
    const json::Value chunk = ag::unwrap_response(*json::parse(std::string_view(text).substr(6)));
    if (!ag::handle_response_chunk(state, chunk, sender)) std::exit(1);
    watch.take(at);
  };
  for (const PacedChunk& chunk : chunks) {
    for (auto due = ag::held_due(state); due && *due <= chunk.at; due = ag::held_due(state)) {
      state.now = *due;
      if (!ag::offer_held(state, sender, true)) std::exit(1);
      watch.take(*due);
      if (ag::held_due(state) == due) break;  // the budget holds it until a piece comes
    }
    apply(pace_gemini_chunk(chunk), chunk.at);
  }
  PacedChunk last = chunks.back();
  last.token = ".";
  apply(pace_gemini_chunk(last, "STOP"), last.at + std::chrono::milliseconds(13));
  return watch.figure(sse, pause_index(seconds));
}

}  // namespace qel::providers::bench
