#pragma once
// The generate request of one stream and the envelope it is sent in.
#include <cstdint>
#include <string>
#include <string_view>

#include "qel/json/value.hpp"
#include "qel/result.hpp"

namespace qel::providers::antigravity {

struct SessionStore;

struct PreparedRequest {
  std::string model;  // the resolved model name sent to the service
  std::string requestId;
  json::Value request;  // the inner generate request
};

// From the host's model, context and options (JSON values as the stream
// entry writes them). The caller holds `store.mutex` for the whole call.
// Errors: "Invalid Antigravity model ID", the retired-model text, the
// conversion's text, the random source's text; the store is untouched by
// the first three.
Result<PreparedRequest> build_generate_request(const json::Value& model, const json::Value& context,
                                               const json::Value& options, SessionStore& store,
                                               int64_t now);

// The request body: {"project", "requestId", "request", "model",
// "userAgent": "antigravity", "requestType": "agent"} as compact JSON with
// the property order and number printing of request texts.
std::string build_request_envelope(const PreparedRequest& prepared, std::string_view project);

}  // namespace qel::providers::antigravity
