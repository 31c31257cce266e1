#pragma once
// Small builders for the streaming client's tests.
#include <string>
#include <string_view>
#include <vector>

#include "qel/ai/event_stream.hpp"
#include "qel/ai/model.hpp"
#include "qel/json/reader.hpp"
#include "qel/json/value.hpp"

namespace qel::ai::testing {

// A JSON text the test knows to be valid, as a value.
inline json::Value js(std::string_view text) {
  return *json::parse(text);
}

inline Model chat_model(std::string base_url = "http://127.0.0.1:1/v1") {
  Model model;
  model.id = "m-1";
  model.name = "M";
  model.provider = "prov";
  model.baseUrl = std::move(base_url);
  model.input = {InputKind::Text};
  model.maxTokens = 0;
  return model;
}

inline OpenaiCompletionsCompat& compat(Model& model) {
  if (!model.compat || !std::holds_alternative<OpenaiCompletionsCompat>(*model.compat)) {
    model.compat = OpenaiCompletionsCompat{};
  }
  return std::get<OpenaiCompletionsCompat>(*model.compat);
}

// Every event a stream delivers, until its end.
inline std::vector<AssistantMessageEvent> drain(EventStream& stream) {
  std::vector<AssistantMessageEvent> events;
  while (auto event = stream.next()) events.push_back(std::move(*event));
  return events;
}

inline std::vector<std::string> kinds(const std::vector<AssistantMessageEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) out.emplace_back(event_kind_name(event_kind(event)));
  return out;
}

inline const AssistantMessage& terminal_message(const std::vector<AssistantMessageEvent>& events) {
  const auto& last = events.back();
  if (const auto* done = std::get_if<DoneEvent>(&last)) return done->message;
  return std::get<ErrorEvent>(last).error;
}

}  // namespace qel::ai::testing
