#pragma once
// Token usage and its cost, deferred-response handles and thinking budgets:
// the small records an assistant message carries besides its api and stop
// reason.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qel/json/value.hpp"
#include "qel/result.hpp"

namespace qel::ai {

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

[[nodiscard]] json::Value usage_to_json(const Usage& usage);
[[nodiscard]] json::Value usage_cost_to_json(const UsageCost& cost);
[[nodiscard]] json::Value deferred_handle_to_json(const DeferredHandle& handle);

}  // namespace qel::ai
