/*
 * Builds the host's services and routes a call to one by action code. The constructor looks up
 * each module's settings by name, creates its instance and maps its codes to it; serve only reads
 * that map. The map holds raw pointers, so instances_ must keep the services alive.
 */
#include "service_table.hpp"

namespace qel::harness::detail {

ServiceTable::ServiceTable(const HostOptions& options, SessionBranches& sessions) {
  static const Value kNoSettings;
  auto install = [&](const ServiceModule& module) {
    const Value* settings = &kNoSettings;
    if (options.service_settings.is_object()) {
      auto it = options.service_settings.find(module.name);
      if (it != options.service_settings.end()) settings = &*it;
    }
    std::unique_ptr<ActionService> instance =
        module.create(ServiceContext{options, sessions, *settings});
    // A factory may return null to decline; its codes then stay with whichever module claimed them
    // before.
    if (!instance) return;
    for (uint32_t code : module.actions) by_code_[code] = instance.get();
    instances_.push_back(std::move(instance));
  };
  for (const ServiceModule& module : builtin_service_modules()) install(module);
  for (const ServiceModule& module : options.services) install(module);
}

std::optional<ActionReply> ServiceTable::serve(const ActionCall& call) const {
  auto it = by_code_.find(call.action);
  if (it == by_code_.end()) return std::nullopt;
  return it->second->serve(call);
}

}  // namespace qel::harness::detail
