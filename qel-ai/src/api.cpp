/*
 * Maps an api's text to its kind and back through one table, indexed by the enum value.
 */
#include "qel/ai/api.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "qel/json/value.hpp"
#include "read_values.hpp"
#include "readers.hpp"

namespace qel::ai {
namespace {

// In Api::Kind order.
constexpr std::array<std::string_view, 11> kKnownApis = {
    "openai-completions",
    "mistral-conversations",
    "openai-responses",
    "azure-openai-responses",
    "openai-codex-responses",
    "anthropic-messages",
    "bedrock-converse-stream",
    "google-generative-ai",
    "google-vertex",
    "zeb-messages",
    "faux",
};

}  // namespace

// The match is exact and case-sensitive. Unknown text is not refused: it is kept as Custom, so
// text() gives it back unchanged.
Api Api::from_text(std::string text) {
  for (std::size_t i = 0; i < kKnownApis.size(); ++i) {
    if (text == kKnownApis[i]) return Api(static_cast<Kind>(i));
  }
  Api api(Kind::Custom);
  api.custom_ = std::move(text);
  return api;
}

// For Custom the view points into this object, so it must not outlive it.
std::string_view Api::text() const {
  if (kind_ == Kind::Custom) return custom_;
  return kKnownApis[static_cast<std::size_t>(kind_)];
}

json::Value api_to_json(const Api& api) {
  return json::Value(std::string(api.text()));
}

// Fails only when the value cannot be read as a string.
Result<Api> read_api(Node&& value, ReadContext&) {
  auto text = read_string(std::move(value));
  if (!text) return std::move(text).take_error();
  return Api::from_text(std::move(text).value());
}

}  // namespace qel::ai
