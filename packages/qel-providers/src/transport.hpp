#pragma once
// The road every OpenAI-compatible provider of this plug-in takes to the
// chat-completions client: a fresh provider object over the provider's
// shared HTTP client, whose stream is opened at once.
#include <memory>

#include "qel/ai/context.hpp"
#include "qel/ai/event_stream.hpp"
#include "qel/ai/model.hpp"
#include "qel/ai/openai_completions.hpp"
#include "qel/ai/stream_options.hpp"
#include "qel/http/client.hpp"
#include "qel/http/loop.hpp"
#include "qel/result.hpp"
#include "qel/sdk/provider/provider.hpp"

namespace qel::providers {

// The chat-completions provider object of one request.
class CompletionsProvider final : public sdk::provider::Provider {
 public:
  explicit CompletionsProvider(ai::OpenAiCompletionsProvider record) : record_(std::move(record)) {}
  std::string_view id() const override { return record_.name; }
  const std::vector<ai::Model>& models() const override { return record_.models; }
  ai::EventStream stream(const ai::Model& model, const ai::Context& context,
                         const ai::StreamOptions& options, http::Loop& runtime) override;
  const ai::OpenAiCompletionsProvider& record() const { return record_; }

 private:
  ai::OpenAiCompletionsProvider record_;
};

// The object for a request: named after the model's provider, holding a
// copy of the model, the key by the key rule (`key_optional`: a request
// without a key goes out without credentials) and the client.
std::shared_ptr<CompletionsProvider> completions_provider(
    std::shared_ptr<const http::Client> client, const ai::Model& model,
    const ai::StreamOptions& options, bool key_optional);

// The same with a client of its own; the builder's error text when it
// cannot be made.
Result<std::shared_ptr<CompletionsProvider>> new_completions_provider(
    const ai::Model& model, const ai::StreamOptions& options, bool key_optional);

// Never fails: without a client and without a buildable one the stream
// holds exactly one error event.
ai::EventStream open_compat_stream(std::shared_ptr<const http::Client> client,
                                   const ai::Model& model, const ai::Context& context,
                                   const ai::StreamOptions& options, bool key_optional,
                                   http::Loop& runtime);

}  // namespace qel::providers
