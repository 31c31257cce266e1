// Registration of the Antigravity provider and its sign-in handler.
#include "mod.hpp"

#include <cstdio>

#include "auth.hpp"
#include "catalog.hpp"
#include "driver.hpp"
#include "qel/ai/context.hpp"
#include "qel/ai/model.hpp"
#include "qel/json/json.hpp"
#include "qel/sdk/boundary.hpp"
#include "qel/sdk/provider/handler.hpp"
#include "qel/sdk/provider/host_buffer.hpp"
#include "qel/sdk/provider/registration.hpp"
#include "qel/sdk/provider/stream_options.hpp"
#include "transport.hpp"

namespace qel::providers::antigravity {
namespace {

// Connects the provider to the host. Registration announces the pinned models and then the sign-in
// handler; for a request, the factory fetches a cached HTTP client and wraps it in a provider
// object, whose stream gathers endpoints, options and JSON copies of the model and context for a
// stream task and returns the receiving end. The factory and stream both pass the model's URL
// through normalize_base_url, so client and requests agree on the host. An unusable origin setting
// does not stop registration, which reports it on stderr and continues with the default, whereas a
// stream hands the error to its task.
constexpr std::string_view kAuthHandlerInfo =
    R"({"id":"antigravity","displayName":"Google Antigravity","supportsPkce":true})";

std::string registration_base_url() {
  auto origin = origin_setting(kProductionOrigin);
  if (origin) return std::move(*origin);
  std::fprintf(stderr, "%s\n", origin.error().c_str());
  return std::string(kProductionOrigin.default_origin);
}

}  // namespace

json::Value antigravity_descriptor() {
  json::Value descriptor = json::Value::object();
  descriptor["id"] = std::string(kProviderId);
  json::Value list = json::Value::array();
  for (const ai::Model& model : catalog_models(pinned_catalog().catalog, kProviderId)) {
    list.push_back(ai::model_to_json(model));
  }
  descriptor["models"] = std::move(list);
  descriptor["requiresAuth"] = true;
  return descriptor;
}

std::string normalize_base_url(std::string_view base_url) {
  const std::string production = origin_or_default(kProductionOrigin);
  if (base_url.empty() || base_url == production) return origin_or_default(kDailyOrigin);
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  // All trailing slashes are gone by now: "host/v1//" becomes "host/v1", so a path starting with
  // "/" can be appended directly.
  return std::string(base_url);
}

namespace {

// Longer than any stream could last: a larger idle limit is no limit.
constexpr uint64_t kLongestIdleLimitMs = uint64_t{1} << 40;

std::optional<std::chrono::milliseconds> idle_limit(const ai::StreamOptions& options) {
  // An unset option means five minutes, while an explicit 0 switches the limit off.
  if (!options.streamIdleTimeoutMs) return std::chrono::milliseconds(300000);
  const uint64_t ms = *options.streamIdleTimeoutMs;
  if (ms == 0 || ms > kLongestIdleLimitMs) return std::nullopt;
  // The bound checked above, 2^40 ms or about 35 years, keeps the cast to a signed count lossless.
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

json::Value request_options(const ai::StreamOptions& options) {
  json::Value out = json::Value::object();
  // Unset options are written as null rather than left out, so the object has the same keys for
  // every request.
  out["apiKey"] = options.apiKey ? json::Value(*options.apiKey) : json::Value();
  const bool reasoning = options.reasoning && *options.reasoning != ai::ThinkingLevel::Off;
  // The enum value is the index into the name table, so the two must keep the same order. Off is
  // written as null, just like an unset level.
  out["reasoning"] =
      reasoning ? json::Value(std::string(
                      ai::kThinkingLevelNames[static_cast<std::size_t>(*options.reasoning)]))
                : json::Value();
  out["maxTokens"] = options.maxTokens ? json::Value(*options.maxTokens) : json::Value();
  out["sessionId"] = options.sessionId ? json::Value(*options.sessionId) : json::Value();
  return out;
}

class AntigravityProvider final : public Provider {
 public:
  explicit AntigravityProvider(std::shared_ptr<const http::Client> client)
      : models_(catalog_models(pinned_catalog().catalog, kProviderId)),
        client_(std::move(client)) {}
  std::string_view id() const override { return kProviderId; }
  const std::vector<ai::Model>& models() const override { return models_; }

  ai::EventStream stream(const ai::Model& model, const ai::Context& context,
                         const ai::StreamOptions& options, http::Loop& runtime) override {
    auto [sender, stream] = ai::new_event_stream();
    const std::string base = normalize_base_url(model.baseUrl);
    // The same check of the origin settings as the sign-in actions make: an
    // unusable one is the task's first failure, before anything is sent.
    auto endpoints = oauth_endpoints();
    std::optional<std::string> unusable_setting;
    // Built anew for each stream and held by shared pointer, so the task can keep it after this
    // call returns.
    auto transport = std::make_shared<AntigravityTransport>();
    if (endpoints) {
      // A base URL other than the first endpoint replaces the whole list, so project calls go to
      // that host alone, with no fallback to the others.
      if (base != endpoints->code_assist.front()) endpoints->code_assist = {base};
      transport->endpoints = std::move(*endpoints);
    } else {
      unusable_setting = endpoints.error();
    }
    transport->userAgent = antigravity_user_agent();
    transport->client = client_;
    // The fields are filled by position and have to follow the member order of StreamTaskInputs
    // and StreamConfig.
    StreamTaskInputs inputs{
        std::move(sender),
        StreamConfig{base, idle_limit(options), std::move(transport), std::move(unusable_setting)},
        ai::model_to_json(model),
        ai::context_to_json(context),
        request_options(options),
        options.cancel,
        {}};
    run_stream_task(runtime, std::move(inputs));
    // A structured binding is not moved implicitly on return, so the move has to be written out.
    return std::move(stream);
  }

 private:
  std::vector<ai::Model> models_;
  std::shared_ptr<const http::Client> client_;
};

}  // namespace

FactoryResult antigravity_client_factory(ProviderContext& context, const ai::Model& model,
                                         const ai::StreamOptions&) {
  // The client is looked up by the normalized URL, so a model with an empty URL and one with the
  // production URL share a client.
  auto client = sdk::provider::cached_http_client(context, normalize_base_url(model.baseUrl));
  if (!client) return std::move(client).take_error();
  return std::shared_ptr<Provider>(std::make_shared<AntigravityProvider>(std::move(*client)));
}

uint32_t register_antigravity(const abi::HostTable& table) {
  const std::string base_url = registration_base_url();
  const uint32_t status = sdk::provider::register_provider(
      table, kProviderId, base_url, kGenerativeApi, antigravity_descriptor(),
      sdk::provider::stream_entry_v1<antigravity_client_factory>,
      sdk::provider::stream_entry_v2<antigravity_client_factory>);
  // When the provider is refused, the sign-in handler is not offered either.
  if (status != 0) return status;
  // A host without this slot still gets a working registration, reported as 0.
  if (table.tool.register_auth_handler == nullptr) return 0;
  const auto register_auth_handler =
      reinterpret_cast<abi::QelRegisterAuthHandlerFn>(table.tool.register_auth_handler);
  // The text has static storage, so the borrowed characters stay valid after this call; `info`
  // itself does not.
  const abi::HostStr info = sdk::provider::borrowed(kAuthHandlerInfo);
  return register_auth_handler(&info, reinterpret_cast<abi::QelOpaqueFn>(&handle_oauth_request),
                               sdk::free_result, nullptr);
}

}  // namespace qel::providers::antigravity
