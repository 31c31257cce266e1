// Registration of the Antigravity provider and its sign-in handler.
#include "mod.hpp"

#include <cstdio>

#include "auth.hpp"
#include "catalog.hpp"
#include "qel/json/json.hpp"
#include "qel/sdk/boundary.hpp"
#include "qel/sdk/provider/handler.hpp"
#include "qel/sdk/provider/host_buffer.hpp"
#include "qel/sdk/provider/registration.hpp"
#include "qel/sdk/provider/stream_options.hpp"
#include "transport.hpp"

namespace qel::providers::antigravity {
namespace {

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

FactoryResult antigravity_client_factory(ProviderContext&, const ai::Model&,
                                         const ai::StreamOptions&) {
  return fail("Antigravity streaming is not built yet");
}

uint32_t register_antigravity(const abi::HostTable& table) {
  const std::string base_url = registration_base_url();
  const uint32_t status = sdk::provider::register_provider(
      table, kProviderId, base_url, kGenerativeApi, antigravity_descriptor(),
      sdk::provider::stream_entry_v1<antigravity_client_factory>,
      sdk::provider::stream_entry_v2<antigravity_client_factory>);
  if (status != 0) return status;
  if (table.tool.register_auth_handler == nullptr) return 0;
  const auto register_auth_handler =
      reinterpret_cast<abi::QelRegisterAuthHandlerFn>(table.tool.register_auth_handler);
  const abi::HostStr info = sdk::provider::borrowed(kAuthHandlerInfo);
  return register_auth_handler(&info, reinterpret_cast<abi::QelOpaqueFn>(&handle_oauth_request),
                               sdk::free_result, nullptr);
}

}  // namespace qel::providers::antigravity
