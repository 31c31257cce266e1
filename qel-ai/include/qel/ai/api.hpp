#pragma once
// The API kind identifier a model and an assistant message carry.
#include <string>
#include <string_view>

#include "qel/json/fwd.hpp"
#include "qel/result.hpp"

namespace qel::ai {

// One of the known identifiers, or any other text held as it came. A custom
// identifier never holds the text of a known one, so two Api values are
// equal exactly when their texts are.
class Api {
 public:
  enum class Kind {
    OpenaiCompletions,
    MistralConversations,
    OpenaiResponses,
    AzureOpenaiResponses,
    OpenaiCodexResponses,
    AnthropicMessages,
    BedrockConverseStream,
    GoogleGenerativeAi,
    GoogleVertex,
    ZebMessages,
    Faux,
    Custom,
  };

  Api() = default;
  // `kind` must not be Custom; custom identifiers come from `from_text`.
  explicit Api(Kind kind) : kind_(kind) {}
  [[nodiscard]] static Api from_text(std::string text);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string_view text() const;

  friend bool operator==(const Api& a, const Api& b) {
    return a.kind_ == b.kind_ && a.custom_ == b.custom_;
  }

 private:
  Kind kind_ = Kind::OpenaiCompletions;
  std::string custom_;  // only for Kind::Custom
};

[[nodiscard]] json::Value api_to_json(const Api& api);

}  // namespace qel::ai
