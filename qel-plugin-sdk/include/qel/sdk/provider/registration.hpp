#pragma once
// Registers one provider with the host: a fresh provider context with its
// lifecycle callbacks, the catalog announcement, then the stream handler
// (the second form when the host has it, else the first).
#include <cstdint>
#include <string_view>

#include "qel/json/value.hpp"
#include "qel/sdk/abi.hpp"
#include "qel/sdk/provider/abi.hpp"

namespace qel::sdk::provider {

// `table` is the plug-in's zero-filled copy of the host table; `descriptor`
// is embedded unchanged in {"providers":[descriptor]}. Answers the first
// non-zero host status, 1 when the host has no handler slot, else 0.
uint32_t register_provider(const abi::HostTable& table, std::string_view id,
                           std::string_view base_url, std::string_view api, json::Value descriptor,
                           abi::QelStreamHandlerV1 handler_v1, abi::QelStreamHandlerV2 handler_v2);

// The same for a host without attach_provider_lifecycle: the handler gets a
// null user value.
uint32_t register_provider_without_context(const abi::HostTable& table, std::string_view id,
                                           std::string_view base_url, std::string_view api,
                                           json::Value descriptor,
                                           abi::QelStreamHandlerV1 handler_v1,
                                           abi::QelStreamHandlerV2 handler_v2);

}  // namespace qel::sdk::provider
