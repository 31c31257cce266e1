// OpenRouter: the request's model as it came, with the two headers the
// service asks its callers for unless the request names them already.
#include "providers.hpp"
#include "qel/ai/openai_completions.hpp"
#include "qel/sdk/provider/handler.hpp"
#include "qel/sdk/provider/registration.hpp"
#include "qel/text/ascii.hpp"
#include "transport.hpp"

namespace qel::providers {
namespace {

constexpr std::string_view kOpenRouterId = "openrouter";

// A plain scan rather than a map lookup, because the name has to match in any ASCII case: a stored
// "http-referer" counts as "HTTP-Referer". Absent headers count as not having it, and a header
// with an empty value still counts as present.
bool has_header(const std::optional<ai::HeaderMap>& headers, std::string_view name) {
  if (!headers) return false;
  for (const auto& [present, value] : *headers) {
    if (text::ascii_iequals(present, name)) return true;
  }
  return false;
}

class OpenRouterProvider final : public Provider {
 public:
  OpenRouterProvider(ai::Model model, std::optional<std::string> key,
                     std::shared_ptr<const http::Client> client)
      : models_{std::move(model)}, key_(std::move(key)), client_(std::move(client)) {}
  std::string_view id() const override { return kOpenRouterId; }
  const std::vector<ai::Model>& models() const override { return models_; }
  ai::EventStream stream(const ai::Model& model, const ai::Context& context,
                         const ai::StreamOptions& options, http::Loop& runtime) override {
    Adjusted request = openrouter_request(key_, model, options);
    // The caller's model can go on unchanged because openrouter_request alters only the options.
    // The `false` makes the key required, so a missing one is not treated as a request without
    // credentials.
    return open_compat_stream(client_, model, context, request.options, false, runtime);
  }

 private:
  std::vector<ai::Model> models_;
  std::optional<std::string> key_;
  std::shared_ptr<const http::Client> client_;
};

}  // namespace

Adjusted openrouter_request(const std::optional<std::string>& key, const ai::Model& model,
                            const ai::StreamOptions& options) {
  Adjusted out{model, options};
  fill_api_key(out.options, key);
  // The map has to exist before the loop dereferences it. The result therefore carries a header
  // map even when the request brought none.
  if (!out.options.headers) out.options.headers.emplace();
  const std::pair<std::string_view, std::string_view> wanted[] = {{"HTTP-Referer", kProductUrl},
                                                                  {"X-Title", "qel"}};
  for (const auto& [name, value] : wanted) {
    // The model's own headers are checked too, so a value set there is not overridden from the
    // options. If the model names "x-title" and the request names nothing, only "HTTP-Referer" is
    // added.
    if (!has_header(model.headers, name) && !has_header(out.options.headers, name)) {
      (*out.options.headers)[std::string(name)] = std::string(value);
    }
  }
  return out;
}

FactoryResult openrouter_factory(ProviderContext& context, const ai::Model& model,
                                 const ai::StreamOptions& options) {
  std::optional<std::string> key = options.apiKey;
  auto client = sdk::provider::cached_http_client(context, model.baseUrl);
  if (!client) return std::move(client).take_error();
  // The model is copied into the object, so models() lists the one it was created for, while
  // stream() uses the model of each request.
  return std::shared_ptr<Provider>(
      std::make_shared<OpenRouterProvider>(model, std::move(key), std::move(*client)));
}

uint32_t register_openrouter(const abi::HostTable& table) {
  ai::Model model = new_model("openrouter/auto", "OpenRouter Auto", kCompletionsApi,
                              std::string(kOpenRouterId), std::string(kOpenRouterBaseUrl));
  model.contextWindow = 128000;
  model.maxTokens = 16384;
  // The descriptor says that a key is required, which agrees with the `false` that stream() passes
  // for an optional key.
  return sdk::provider::register_provider(
      table, kOpenRouterId, kOpenRouterBaseUrl, kCompletionsApi,
      provider_descriptor(kOpenRouterId, {model}, "OPENROUTER_API_KEY", true),
      sdk::provider::stream_entry_v1<openrouter_factory>,
      sdk::provider::stream_entry_v2<openrouter_factory>);
}

}  // namespace qel::providers
