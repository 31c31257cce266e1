#pragma once
// The chat-completions client that the OpenAI-compatible providers share:
// the request body, the endpoint, key and headers, and the stream operation
// that runs the whole exchange on an HTTP loop.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/ai/context.hpp"
#include "qel/ai/event_stream.hpp"
#include "qel/ai/model.hpp"
#include "qel/ai/stream_options.hpp"
#include "qel/http/client.hpp"
#include "qel/http/loop.hpp"
#include "qel/json/json.hpp"

namespace qel::ai {

// The chat-completions provider object for one request.
struct OpenAiCompletionsProvider {
  std::string name;           // the request model's provider
  std::vector<Model> models;  // the request's model
  std::optional<std::string> apiKey;
  std::shared_ptr<const http::Client> client;
  bool allowEnvironmentKey = false;  // OPENAI_API_KEY as the last source
  bool keyRequired = true;
};

// Returns at once; a task on `loop` fills the stream and ends it with
// exactly one done or error event (every failure is an error event, none a
// result). Copies what it needs, so the arguments may go away at once. When
// the loop is destroyed first, the stream ends without a terminal event.
EventStream stream_openai_completions(const OpenAiCompletionsProvider& provider, const Model& model,
                                      const Context& context, const StreamOptions& options,
                                      http::Loop& loop);

// The JSON body of one streamed request.
json::Value build_chat_request(const Model& model, const Context& context,
                               const StreamOptions& options);

// The options' key, else the provider's, else (when allowed) a non-empty
// OPENAI_API_KEY.
std::optional<std::string> resolve_api_key(const std::optional<std::string>& provider_key,
                                           const StreamOptions& options, bool allow_environment);
// Removes every header of that name in any ASCII case, then inserts the
// value (when given) under the name as passed.
void set_header(HeaderMap& headers, std::string_view name, const std::optional<std::string>& value);
// With a key: "authorization" becomes "Bearer <key>". Without: unchanged.
void set_authorization(HeaderMap& headers, const std::optional<std::string>& key);
// An "authorization" or "x-api-key" header in any ASCII case.
bool has_auth_header(const HeaderMap& headers);
// The base URL with "/chat/completions" or "/v1/chat/completions" added.
std::string chat_completions_url(std::string_view base_url);

}  // namespace qel::ai
