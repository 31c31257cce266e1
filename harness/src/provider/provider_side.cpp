/*
 * Keeps one host's provider, lifecycle, catalog and sign-in registrations in vectors that share
 * one mutex. Registrations are appended with the status they were answered, refused ones included,
 * and the lookups for later calls pick those with status 0. Readers get copies, so no lock is held
 * when a plug-in's function is then called. The one later change to an entry is the destroyed mark
 * of a context.
 */
#include "provider/provider_side.hpp"

namespace qel::harness::detail {

std::shared_ptr<ProviderSide> make_provider_side() {
  return std::make_shared<ProviderSide>();
}

// The conversion is done here because the core sees ProviderSide only as a forward declaration and
// cannot know its base.
ProviderSlots& slots_of(ProviderSide& side) {
  return side;
}

void ProviderSide::add_provider(ProviderEntry entry) {
  std::lock_guard lock(mutex_);
  providers_.push_back(std::move(entry));
}

void ProviderSide::add_lifecycle(LifecycleEntry entry) {
  std::lock_guard lock(mutex_);
  lifecycles_.push_back(std::move(entry));
}

void ProviderSide::add_catalog(std::string text) {
  std::lock_guard lock(mutex_);
  catalogs_.push_back(std::move(text));
}

void ProviderSide::add_auth_handler(AuthHandlerEntry entry) {
  std::lock_guard lock(mutex_);
  auth_handlers_.push_back(std::move(entry));
}

std::vector<ProviderEntry> ProviderSide::providers() const {
  std::lock_guard lock(mutex_);
  return providers_;
}

std::vector<LifecycleEntry> ProviderSide::lifecycles() const {
  std::lock_guard lock(mutex_);
  return lifecycles_;
}

std::vector<std::string> ProviderSide::catalogs() const {
  std::lock_guard lock(mutex_);
  return catalogs_;
}

std::vector<std::string> ProviderSide::auth_handlers() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const AuthHandlerEntry& entry : auth_handlers_) out.push_back(entry.info);
  return out;
}

std::optional<AuthHandlerEntry> ProviderSide::accepted_auth_handler() const {
  std::lock_guard lock(mutex_);
  for (const AuthHandlerEntry& entry : auth_handlers_) {
    if (entry.status == 0) return entry;
  }
  return std::nullopt;
}

// When an id was accepted twice, the earlier registration wins.
std::optional<ProviderEntry> ProviderSide::provider(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const ProviderEntry& entry : providers_) {
    if (entry.registration.id == id && entry.registration.status == 0) return entry;
  }
  return std::nullopt;
}

bool ProviderSide::take_for_destroy(void* ctx, LifecycleEntry& out) {
  std::lock_guard lock(mutex_);
  for (LifecycleEntry& entry : lifecycles_) {
    if (entry.registration.ctx != ctx || entry.registration.status != 0) continue;
    if (entry.destroyed) return false;
    // Test and mark happen under one lock, so a context is handed out once only. The copy in out
    // is made after the mark and carries it.
    entry.destroyed = true;
    out = entry;
    return true;
  }
  return false;
}

std::optional<LifecycleEntry> ProviderSide::lifecycle(void* ctx) const {
  std::lock_guard lock(mutex_);
  for (const LifecycleEntry& entry : lifecycles_) {
    if (entry.registration.ctx == ctx && entry.registration.status == 0) return entry;
  }
  return std::nullopt;
}

// Status needs no test, since take_for_destroy marks accepted entries only.
bool ProviderSide::destroyed(void* ctx) const {
  std::lock_guard lock(mutex_);
  for (const LifecycleEntry& entry : lifecycles_) {
    if (entry.registration.ctx == ctx && entry.destroyed) return true;
  }
  return false;
}

}  // namespace qel::harness::detail
