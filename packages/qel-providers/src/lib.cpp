// The provider plug-in's export: the table check and local copy, then the
// providers in their fixed order; the first non-zero status ends the
// sequence, and a fault inside any registration answers
// abi::kRegisterFaultCaught.
#include "antigravity/mod.hpp"
#include "providers.hpp"
#include "qel/sdk/guard.hpp"

namespace {

uint32_t register_providers(const qel::abi::HostTable* table) {
  using namespace qel::providers;
  for (auto step : {register_deepseek, register_openrouter, register_llama_cpp, register_proxy,
                    antigravity::register_antigravity}) {
    if (const uint32_t status = step(*table); status != 0) return status;
  }
  return 0;
}

}  // namespace

QEL_PROVIDER_ENTRY(register_providers)
