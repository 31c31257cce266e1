// A local llama.cpp server: no key needed, the server root kept so that a
// model without a base URL still finds the server's "/v1".
#include "providers.hpp"
#include "qel/sdk/provider/handler.hpp"
#include "qel/sdk/provider/registration.hpp"
#include "transport.hpp"

namespace qel::providers {
namespace {

constexpr std::string_view kLlamaCppId = "llama-cpp";
// A local model may think for minutes before its first byte.
constexpr uint64_t kDefaultTimeoutMs = 600000;

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// The constructor takes no model, so models() answers an empty list; the catalog entry travels in
// the registration's descriptor instead.
class LlamaCppProvider final : public Provider {
 public:
  LlamaCppProvider(std::string server_root, std::optional<std::string> key,
                   std::shared_ptr<const http::Client> client)
      : server_root_(std::move(server_root)), key_(std::move(key)), client_(std::move(client)) {}
  std::string_view id() const override { return kLlamaCppId; }
  const std::vector<ai::Model>& models() const override { return models_; }
  ai::EventStream stream(const ai::Model& model, const ai::Context& context,
                         const ai::StreamOptions& options, http::Loop& runtime) override {
    Adjusted request = llama_cpp_request(server_root_, key_, model, options);
    // The adjusted model is passed on, not the caller's, because its base URL may just have been
    // filled in. The `true` lets a request without a key go out.
    return open_compat_stream(client_, request.model, context, request.options, true, runtime);
  }

 private:
  std::vector<ai::Model> models_;
  std::string server_root_;
  std::optional<std::string> key_;
  std::shared_ptr<const http::Client> client_;
};

}  // namespace

std::string llama_cpp_server_root(std::string_view base_url) {
  std::string_view root = without_trailing_slashes(base_url);
  while (root.size() >= 3 && root.substr(root.size() - 3) == "/v1") root.remove_suffix(3);
  return std::string(root);
}

Adjusted llama_cpp_request(const std::string& server_root, const std::optional<std::string>& key,
                           const ai::Model& model, const ai::StreamOptions& options) {
  Adjusted out{model, options};
  if (out.model.baseUrl.empty()) {
    out.model.baseUrl = std::string(without_trailing_slashes(server_root)) + "/v1";
  }
  fill_api_key(out.options, key);
  if (!out.options.timeoutMs) out.options.timeoutMs = kDefaultTimeoutMs;
  return out;
}

FactoryResult llama_cpp_factory(ProviderContext& context, const ai::Model& model,
                                const ai::StreamOptions& options) {
  // The key of the options that create the object becomes the fallback for later requests that
  // bring none.
  std::optional<std::string> key = options.apiKey;
  auto client = sdk::provider::cached_http_client(context, model.baseUrl);
  if (!client) return std::move(client).take_error();
  return std::shared_ptr<Provider>(std::make_shared<LlamaCppProvider>(
      llama_cpp_server_root(model.baseUrl), std::move(key), std::move(*client)));
}

uint32_t register_llama_cpp(const abi::HostTable& table) {
  ai::Model model = new_model("local", "Local llama.cpp model", kCompletionsApi,
                              std::string(kLlamaCppId), std::string(kLocalBaseUrl));
  model.contextWindow = 32768;
  model.maxTokens = 4096;
  // Both stream entry versions are built on the same factory, so they share its key and client
  // handling.
  return sdk::provider::register_provider(
      table, kLlamaCppId, kLocalBaseUrl, kCompletionsApi,
      provider_descriptor(kLlamaCppId, {model}, "LLAMA_CPP_API_KEY", false),
      sdk::provider::stream_entry_v1<llama_cpp_factory>,
      sdk::provider::stream_entry_v2<llama_cpp_factory>);
}

}  // namespace qel::providers
