/*
 * Turns one request into an open event stream by wrapping a client, a model and a key in a
 * short-lived record and streaming from it at once. A caller that already has a client lends it;
 * otherwise one is built for the model's base URL. A client that cannot be built is reported
 * inside the stream, so callers handle it like any other stream error.
 */
#include "transport.hpp"

#include "qel/ai/events.hpp"
#include "qel/ai/http_client.hpp"
#include "qel/sdk/provider/pump.hpp"

namespace qel::providers {

ai::EventStream CompletionsProvider::stream(const ai::Model& model, const ai::Context& context,
                                            const ai::StreamOptions& options, http::Loop& runtime) {
  return ai::stream_openai_completions(record_, model, context, options, runtime);
}

std::shared_ptr<CompletionsProvider> completions_provider(
    std::shared_ptr<const http::Client> client, const ai::Model& model,
    const ai::StreamOptions& options, bool key_optional) {
  ai::OpenAiCompletionsProvider record;
  record.name = model.provider;
  record.models = {model};
  record.apiKey = options.apiKey;
  // A key that is present is marked required even when keys are optional; only an optional and
  // absent key gives false.
  record.keyRequired = !key_optional || options.apiKey.has_value();
  record.client = std::move(client);
  // With the environment lookup off, the key can come only from the options.
  record.allowEnvironmentKey = false;
  return std::make_shared<CompletionsProvider>(std::move(record));
}

Result<std::shared_ptr<CompletionsProvider>> new_completions_provider(
    const ai::Model& model, const ai::StreamOptions& options, bool key_optional) {
  auto client = ai::build_ai_http_client(model.baseUrl);
  if (!client) return std::move(client).take_error();
  return completions_provider(std::move(*client), model, options, key_optional);
}

ai::EventStream open_compat_stream(std::shared_ptr<const http::Client> client,
                                   const ai::Model& model, const ai::Context& context,
                                   const ai::StreamOptions& options, bool key_optional,
                                   http::Loop& runtime) {
  std::shared_ptr<CompletionsProvider> provider;
  if (client) {
    provider = completions_provider(std::move(client), model, options, key_optional);
  } else {
    auto built = new_completions_provider(model, options, key_optional);
    if (!built) {
      auto [sender, stream] = ai::new_event_stream();
      sender.push(ai::ErrorEvent{
          ai::ErrorReason::Error,
          sdk::provider::blank_message(model, ai::StopReason::Error, built.error())});
      // A structured binding is not moved implicitly on return, so the move has to be written out.
      return std::move(stream);
    }
    provider = std::move(*built);
  }
  return provider->stream(model, context, options, runtime);
}

}  // namespace qel::providers
