#pragma once
// Token usage and its cost, stop reasons, deferred-response handles, thinking
// budgets and the API kind identifier: the small records every assistant
// message carries.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qel/ai/read.hpp"
#include "qel/json/json.hpp"
#include "qel/result.hpp"

namespace qel::ai {

// An API kind: one of the known identifiers, or any other text held as it
// came. A custom identifier never holds the text of a known one, so two Api
// values are equal exactly when their texts are.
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
  static Api from_text(std::string text);

  Kind kind() const { return kind_; }
  std::string_view text() const;

  friend bool operator==(const Api& a, const Api& b) {
    return a.kind_ == b.kind_ && a.custom_ == b.custom_;
  }

 private:
  Kind kind_ = Kind::OpenaiCompletions;
  std::string custom_;  // only for Kind::Custom
};

struct UsageCost {
  double input = 0.0;
  double output = 0.0;
  double cacheRead = 0.0;
  double cacheWrite = 0.0;
  double total = 0.0;

  friend bool operator==(const UsageCost&, const UsageCost&) = default;
};

struct Usage {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cacheRead = 0;
  int64_t cacheWrite = 0;
  std::optional<int64_t> cacheWrite1h;
  std::optional<int64_t> reasoning;
  int64_t totalTokens = 0;
  UsageCost cost;

  friend bool operator==(const Usage&, const Usage&) = default;
};

enum class StopReason { Pending, Stop, Length, ToolUse, Error, Aborted, Deferred };

struct DeferredHandle {
  std::string provider;
  std::string modelId;
  std::string api;  // plain text, deliberately not an Api
  std::string id;
  std::optional<int64_t> expiresAt;
  std::optional<int64_t> pollAfterMs;
  std::optional<json::Value> data;

  friend bool operator==(const DeferredHandle&, const DeferredHandle&) = default;
};

// Read only (from the stream options); there is no writer.
struct ThinkingBudgets {
  std::optional<uint64_t> minimal;
  std::optional<uint64_t> low;
  std::optional<uint64_t> medium;
  std::optional<uint64_t> high;

  friend bool operator==(const ThinkingBudgets&, const ThinkingBudgets&) = default;
};

std::string_view stop_reason_name(StopReason reason);

json::Value usage_to_json(const Usage& usage);
json::Value usage_cost_to_json(const UsageCost& cost);
json::Value deferred_handle_to_json(const DeferredHandle& handle);
json::Value stop_reason_to_json(StopReason reason);
json::Value api_to_json(const Api& api);

// Records: an object by key, an array by position. To read from a
// json::Value, see `read_from_value` (values.hpp).
Result<Usage> read_usage(const Node& value, ReadContext& context);
Result<UsageCost> read_usage_cost(const Node& value, ReadContext& context);
Result<DeferredHandle> read_deferred_handle(const Node& value, ReadContext& context);
Result<ThinkingBudgets> read_thinking_budgets(const Node& value, ReadContext& context);
Result<StopReason> read_stop_reason(const Node& value, ReadContext& context);
// Never fails on a string: text outside the known identifiers is custom.
Result<Api> read_api(const Node& value, ReadContext& context);

}  // namespace qel::ai
