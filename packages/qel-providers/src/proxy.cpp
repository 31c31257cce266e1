// A generic OpenAI-compatible proxy: no key needed; the request's headers
// and time limit are kept with the object and merged into what it sends.
#include "providers.hpp"
#include "qel/ai/openai_completions.hpp"
#include "qel/sdk/provider/handler.hpp"
#include "qel/sdk/provider/registration.hpp"
#include "transport.hpp"

namespace qel::providers {
namespace {

constexpr std::string_view kProxyId = "proxy";

// Holds the settings of the request that created it as defaults for later ones. No model is
// stored, so models() answers an empty list.
class ProxyProvider final : public Provider {
 public:
  ProxyProvider(ProxySettings settings, std::shared_ptr<const http::Client> client)
      : settings_(std::move(settings)), client_(std::move(client)) {}
  std::string_view id() const override { return kProxyId; }
  const std::vector<ai::Model>& models() const override { return models_; }
  ai::EventStream stream(const ai::Model& model, const ai::Context& context,
                         const ai::StreamOptions& options, http::Loop& runtime) override {
    Adjusted request = proxy_request(settings_, model, options);
    // Both halves of the adjusted request are used: the model may have gained the kept base URL,
    // the options the kept key, headers and time limit.
    return open_compat_stream(client_, request.model, context, request.options, true, runtime);
  }

 private:
  std::vector<ai::Model> models_;
  ProxySettings settings_;
  std::shared_ptr<const http::Client> client_;
};

}  // namespace

Adjusted proxy_request(const ProxySettings& settings, const ai::Model& model,
                       const ai::StreamOptions& options) {
  Adjusted out{model, options};
  if (out.model.baseUrl.empty()) out.model.baseUrl = settings.baseUrl;
  // If the kept settings have no limit either, the options stay without one; no default is put in
  // here, unlike for the local server.
  if (!out.options.timeoutMs) out.options.timeoutMs = settings.timeoutMs;
  fill_api_key(out.options, settings.apiKey);
  if (settings.headers) {
    // Starts from a copy of the kept headers and sets the request's on top, so the request has the
    // last word. Kept A=1, B=2 with a request's B=3 gives A=1, B=3. Without kept headers the
    // request's map is left as it came.
    ai::HeaderMap merged = *settings.headers;
    if (out.options.headers) {
      for (const auto& [name, value] : *out.options.headers) ai::set_header(merged, name, value);
    }
    out.options.headers = std::move(merged);
  }
  return out;
}

FactoryResult proxy_factory(ProviderContext& context, const ai::Model& model,
                            const ai::StreamOptions& options) {
  // The values follow the field order of ProxySettings: headers, base URL, key, time limit.
  // Headers and base URL come first there, so reordering the struct means reordering this list.
  ProxySettings settings{options.headers, model.baseUrl, options.apiKey, options.timeoutMs};
  auto client = sdk::provider::cached_http_client(context, model.baseUrl);
  if (!client) return std::move(client).take_error();
  return std::shared_ptr<Provider>(
      std::make_shared<ProxyProvider>(std::move(settings), std::move(*client)));
}

uint32_t register_proxy(const abi::HostTable& table) {
  ai::Model model = new_model("default", "Proxy default model", kCompletionsApi,
                              std::string(kProxyId), std::string(kLocalBaseUrl));
  model.contextWindow = 32768;
  model.maxTokens = 4096;
  // The local address is both the registered base URL and the one in the default model, and the
  // descriptor asks for no key.
  return sdk::provider::register_provider(
      table, kProxyId, kLocalBaseUrl, kCompletionsApi,
      provider_descriptor(kProxyId, {model}, "PROXY_API_KEY", false),
      sdk::provider::stream_entry_v1<proxy_factory>, sdk::provider::stream_entry_v2<proxy_factory>);
}

}  // namespace qel::providers
