#pragma once
// The four OpenAI-compatible providers of the plug-in: their defaults and
// catalogs, their registrations, their factories, and the adjustment each
// makes to a request before it goes to the transport.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qel/ai/model.hpp"
#include "qel/ai/stream_options.hpp"
#include "qel/json/value.hpp"
#include "qel/result.hpp"
#include "qel/sdk/abi.hpp"
#include "qel/sdk/provider/context.hpp"
#include "qel/sdk/provider/provider.hpp"

namespace qel::providers {

inline constexpr std::string_view kCompletionsApi = "openai-completions";
inline constexpr std::string_view kDeepSeekBaseUrl = "https://api.deepseek.com/v1";
inline constexpr std::string_view kOpenRouterBaseUrl = "https://openrouter.ai/api/v1";
inline constexpr std::string_view kLocalBaseUrl = "http://127.0.0.1:8080/v1";
inline constexpr std::string_view kProductUrl = "https://qel.dev";

using sdk::provider::Provider;
using sdk::provider::ProviderContext;
using FactoryResult = Result<std::shared_ptr<Provider>>;

// A model with these five fields and every other at its default.
ai::Model new_model(std::string id, std::string name, std::string_view api, std::string provider,
                    std::string base_url);
// {"id", "models", "apiKeyEnv", "requiresAuth"}.
json::Value provider_descriptor(std::string_view id, const std::vector<ai::Model>& models,
                                std::string_view api_key_env, bool requires_auth);

std::vector<ai::Model> deepseek_models();
ai::ThinkingLevelMap deepseek_thinking_level_map();
ai::OpenaiCompletionsCompat deepseek_compat();

uint32_t register_deepseek(const abi::HostTable& table);
uint32_t register_openrouter(const abi::HostTable& table);
uint32_t register_llama_cpp(const abi::HostTable& table);
uint32_t register_proxy(const abi::HostTable& table);

FactoryResult deepseek_factory(ProviderContext& context, const ai::Model& model,
                               const ai::StreamOptions& options);
FactoryResult openrouter_factory(ProviderContext& context, const ai::Model& model,
                                 const ai::StreamOptions& options);
FactoryResult llama_cpp_factory(ProviderContext& context, const ai::Model& model,
                                const ai::StreamOptions& options);
FactoryResult proxy_factory(ProviderContext& context, const ai::Model& model,
                            const ai::StreamOptions& options);

// What each provider's stream operation sends: the request's model and
// options as adjusted.
struct Adjusted {
  ai::Model model;
  ai::StreamOptions options;
};
Adjusted deepseek_request(const std::optional<std::string>& key, const ai::Model& model,
                          const ai::StreamOptions& options);
Adjusted openrouter_request(const std::optional<std::string>& key, const ai::Model& model,
                            const ai::StreamOptions& options);
// The model's base URL without trailing "/" and then without trailing "/v1".
std::string llama_cpp_server_root(std::string_view base_url);
// A model without a base URL gets the root's "/v1"; options without a
// time-out get ten minutes.
Adjusted llama_cpp_request(const std::string& server_root, const std::optional<std::string>& key,
                           const ai::Model& model, const ai::StreamOptions& options);
struct ProxySettings {
  std::optional<ai::HeaderMap> headers;
  std::string baseUrl;
  std::optional<std::string> apiKey;
  std::optional<uint64_t> timeoutMs;
};
Adjusted proxy_request(const ProxySettings& settings, const ai::Model& model,
                       const ai::StreamOptions& options);

// The options' key when they carry one, else the object's.
void fill_api_key(ai::StreamOptions& options, const std::optional<std::string>& key);

}  // namespace qel::providers
