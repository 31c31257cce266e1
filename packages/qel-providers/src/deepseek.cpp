// DeepSeek: two reasoning models, its thinking levels and compat defaults
// filled into every request.
#include "providers.hpp"
#include "qel/sdk/provider/handler.hpp"
#include "qel/sdk/provider/registration.hpp"
#include "transport.hpp"

namespace qel::providers {
namespace {

constexpr std::string_view kDeepSeekId = "deepseek";

// Holds what outlasts a single request: the model list, the key and the shared client. Each stream
// call works on its own adjusted copy of model and options, so the caller's objects stay as they
// were.
class DeepSeekProvider final : public Provider {
 public:
  DeepSeekProvider(std::optional<std::string> key, std::shared_ptr<const http::Client> client)
      : models_(deepseek_models()), key_(std::move(key)), client_(std::move(client)) {}
  std::string_view id() const override { return kDeepSeekId; }
  const std::vector<ai::Model>& models() const override { return models_; }
  ai::EventStream stream(const ai::Model& model, const ai::Context& context,
                         const ai::StreamOptions& options, http::Loop& runtime) override {
    Adjusted request = deepseek_request(key_, model, options);
    return open_compat_stream(client_, request.model, context, request.options, false, runtime);
  }

 private:
  std::vector<ai::Model> models_;
  std::optional<std::string> key_;
  std::shared_ptr<const http::Client> client_;
};

// Only a missing entry is filled; one that holds false counts as set and stays.
template <class T>
void fill(std::optional<T>& entry, T value) {
  if (!entry) entry = std::move(value);
}

}  // namespace

// Six levels share three values, so neighbouring levels can send the same one: Xhigh gives "high"
// like Medium, and only Max gives "max".
ai::ThinkingLevelMap deepseek_thinking_level_map() {
  using L = ai::ThinkingLevel;
  return {{L::Minimal, "low"}, {L::Low, "low"},    {L::Medium, "high"},
          {L::High, "high"},   {L::Xhigh, "high"}, {L::Max, "max"}};
}

// Used whole for catalog models and for requests without compat. deepseek_request repeats these
// values entry by entry for a partly filled compat, so a change here has to be made there too.
ai::OpenaiCompletionsCompat deepseek_compat() {
  ai::OpenaiCompletionsCompat compat;
  compat.supportsStore = false;
  compat.supportsDeveloperRole = false;
  compat.supportsReasoningEffort = true;
  compat.maxTokensField = ai::MaxTokensField::MaxTokens;
  compat.requiresReasoningContent = true;
  compat.thinkingFormat = ai::ThinkingFormat::Deepseek;
  compat.reasoningCountsTowardMaxTokens = true;
  compat.supportsStrictMode = false;
  return compat;
}

// Built anew on each call, for every provider object and for the descriptor at registration, so
// both show the same list.
std::vector<ai::Model> deepseek_models() {
  const std::pair<const char*, const char*> names[] = {{"deepseek-v4-pro", "DeepSeek V4 Pro"},
                                                       {"deepseek-flash", "DeepSeek Flash"}};
  std::vector<ai::Model> models;
  for (const auto& [id, name] : names) {
    ai::Model model = new_model(id, name, kCompletionsApi, std::string(kDeepSeekId),
                                std::string(kDeepSeekBaseUrl));
    model.reasoning = true;
    model.contextWindow = 1000000;
    model.maxTokens = 16384;
    model.thinkingLevelMap = deepseek_thinking_level_map();
    model.compat = deepseek_compat();
    // The id is a plain char pointer; without the string_view the comparison would be between
    // addresses, not text.
    if (std::string_view(id) == "deepseek-flash") {
      model.cost.rates = {0.3, 1.2, 0.006, 0};
    } else {
      // A further name in the table gets these rates unless it has a branch of its own.
      model.cost.rates = {1.32, 3.96, 0.044, 0};
    }
    models.push_back(std::move(model));
  }
  return models;
}

Adjusted deepseek_request(const std::optional<std::string>& key, const ai::Model& model,
                          const ai::StreamOptions& options) {
  Adjusted out{model, options};
  ai::Model& m = out.model;
  // The provider is overwritten whatever the model says, while a base URL brought by the model is
  // kept.
  m.provider = std::string(kDeepSeekId);
  if (m.baseUrl.empty()) m.baseUrl = std::string(kDeepSeekBaseUrl);
  if (!m.compat) {
    // A compat holding another API's alternative matches neither branch and passes through
    // unchanged.
    m.compat = deepseek_compat();
  } else if (auto* compat = std::get_if<ai::OpenaiCompletionsCompat>(&*m.compat)) {
    fill(compat->supportsStore, false);
    fill(compat->supportsDeveloperRole, false);
    fill(compat->supportsReasoningEffort, true);
    fill(compat->maxTokensField, ai::MaxTokensField::MaxTokens);
    // Assigned rather than filled, so even an explicit false in the request is overridden.
    compat->requiresReasoningContent = true;
    fill(compat->thinkingFormat, ai::ThinkingFormat::Deepseek);
    fill(compat->reasoningCountsTowardMaxTokens, true);
    fill(compat->supportsStrictMode, false);
  }
  if (!m.thinkingLevelMap) m.thinkingLevelMap.emplace();
  for (auto& [level, value] : deepseek_thinking_level_map()) {
    // A request that maps only High keeps its own value there and gains the other five levels.
    m.thinkingLevelMap->emplace(level, value);  // entries the request brought win
  }
  fill_api_key(out.options, key);
  return out;
}

FactoryResult deepseek_factory(ProviderContext& context, const ai::Model& model,
                               const ai::StreamOptions& options) {
  std::optional<std::string> key = options.apiKey;
  // Falls back to the same default as deepseek_request, so the client is looked up for the address
  // that a model without a base URL is sent to.
  const std::string_view base = model.baseUrl.empty() ? kDeepSeekBaseUrl : model.baseUrl;
  auto client = sdk::provider::cached_http_client(context, base);
  if (!client) return std::move(client).take_error();
  return std::shared_ptr<Provider>(
      std::make_shared<DeepSeekProvider>(std::move(key), std::move(*client)));
}

// Both stream entry versions wrap the same factory, so a change to deepseek_factory reaches
// callers of either.
uint32_t register_deepseek(const abi::HostTable& table) {
  return sdk::provider::register_provider(
      table, kDeepSeekId, kDeepSeekBaseUrl, kCompletionsApi,
      provider_descriptor(kDeepSeekId, deepseek_models(), "DEEPSEEK_API_KEY", true),
      sdk::provider::stream_entry_v1<deepseek_factory>,
      sdk::provider::stream_entry_v2<deepseek_factory>);
}

}  // namespace qel::providers
