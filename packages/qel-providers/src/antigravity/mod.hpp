#pragma once
// The Antigravity provider of the plug-in: its registration with the sign-in
// handler, and the factory of its request objects.
#include <cstdint>
#include <string>
#include <string_view>

#include "providers.hpp"
#include "qel/sdk/abi.hpp"

namespace qel::providers::antigravity {

// {"id":"antigravity","models":[...],"requiresAuth":true}: the catalog
// models, and no apiKeyEnv (credentials come from the sign-in).
json::Value antigravity_descriptor();

// Registers the provider, then the sign-in handler when the host offers
// the slot. The first non-zero host status, else 0.
uint32_t register_antigravity(const abi::HostTable& table);

// The generate base URL of a model: the daily endpoint for an empty URL or
// the production endpoint itself, else the URL without trailing "/".
std::string normalize_base_url(std::string_view base_url);

// The provider object of one request: the catalog models and the shared
// client of the request's base URL; its stream starts the stream task.
FactoryResult antigravity_client_factory(ProviderContext& context, const ai::Model& model,
                                         const ai::StreamOptions& options);

}  // namespace qel::providers::antigravity
