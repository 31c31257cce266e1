#pragma once
// The options of one provider request as the streaming clients read them,
// with the request's cancellation token. The reader that fills the record
// from the request's "options" value belongs to the provider bridge; every
// field a value could not fill stays unset.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "qel/ai/model.hpp"
#include "qel/ai/usage.hpp"
#include "qel/http/cancel.hpp"

namespace qel::ai {

enum class CacheRetention { None, Short, Long };

struct StreamOptions {
  std::optional<std::string> apiKey;  // an empty key is a key
  std::optional<uint64_t> timeoutMs;
  std::optional<uint64_t> streamIdleTimeoutMs;
  std::optional<uint64_t> maxRetryDelayMs;
  std::optional<uint32_t> maxRetries;
  std::optional<uint64_t> maxTokens;
  std::optional<double> temperature;
  std::optional<std::string> sessionId;
  std::optional<HeaderMap> headers;  // walked in the byte order of the names
  std::optional<std::map<std::string, std::string>> metadata;
  std::optional<ThinkingLevel> reasoning;
  std::optional<ThinkingBudgets> thinkingBudgets;
  CacheRetention cacheRetention = CacheRetention::Short;
  // Copies of the record share it: cancelling through any copy reaches
  // every holder.
  http::CancelToken cancel;
};

}  // namespace qel::ai
