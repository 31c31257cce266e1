#pragma once
// The host conversation as the contents, tools and system instruction of a
// generate request.
#include <optional>
#include <string>

#include "qel/json/fwd.hpp"
#include "qel/result.hpp"

namespace qel::providers::antigravity {

// The request's own provider and model: only their earlier output carries
// its signatures and thinking back.
struct ConversionTarget {
  std::optional<std::string> provider;
  std::optional<std::string> model;
};

// {"contents"[, "tools"][, "systemInstruction"]} from a context value; the
// first malformed member ends it with "Invalid Zeb context: ..." naming it.
Result<json::Value> convert_context(const json::Value& context, const ConversionTarget& target);

// The "contents" array from the context's messages.
Result<json::Value> convert_messages(const json::Value& messages, const ConversionTarget& target);

}  // namespace qel::providers::antigravity
