#pragma once
// The provider request the host hands to a stream handler: read once, whole,
// and never written.
#include <string_view>

#include "qel/ai/context.hpp"
#include "qel/ai/model.hpp"
#include "qel/json/value.hpp"
#include "qel/result.hpp"

namespace qel::ai {

struct Request {
  Model model;
  Context context;
  json::Value options;  // any value, exactly as read; the bridge reads it

  friend bool operator==(const Request&, const Request&) = default;
};

// Reads the whole request text. Any failure refuses the request as a whole;
// its description is "<path>: <cause>".
[[nodiscard]] Result<Request> read_request(std::string_view text);

}  // namespace qel::ai
