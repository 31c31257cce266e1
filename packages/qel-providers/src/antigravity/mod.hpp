#pragma once
// The Antigravity provider of the plug-in: its registration with the sign-in
// handler, and the factory of its request objects.
#include <cstdint>

#include "providers.hpp"
#include "qel/sdk/abi.hpp"

namespace qel::providers::antigravity {

// {"id":"antigravity","models":[...],"requiresAuth":true}: the catalog
// models, and no apiKeyEnv (credentials come from the sign-in).
json::Value antigravity_descriptor();

// Registers the provider, then the sign-in handler when the host offers
// the slot. The first non-zero host status, else 0.
uint32_t register_antigravity(const abi::HostTable& table);

FactoryResult antigravity_client_factory(ProviderContext& context, const ai::Model& model,
                                         const ai::StreamOptions& options);

}  // namespace qel::providers::antigravity
