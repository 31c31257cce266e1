#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "host_state.hpp"

namespace qel::harness {
namespace {

using RegisterEntry = uint32_t (*)(const void* table);

// The table as the plug-in sees it: exactly `table_size` bytes (at least the
// two header fields), so a plug-in reading past the size it was told is caught
// by the sanitizers. It lives only for the registration call: a plug-in must
// keep copies, never the host's pointer.
std::vector<unsigned char> table_bytes(const HostOptions& options, void* runtime_ctx) {
  const abi::HostTable table = detail::make_host_table(options, runtime_ctx);
  std::vector<unsigned char> bytes(std::max<size_t>(options.table_size, 8), 0);
  std::memcpy(bytes.data(), &table, std::min(bytes.size(), sizeof table));
  return bytes;
}

}  // namespace

Host::Host(HostOptions options) : state_(std::make_unique<State>()) {
  state_->core = std::make_shared<detail::HostCore>(std::move(options));
  detail::activate(state_->core);
}

Host::~Host() {
  detail::deactivate(state_->core.get());
}

Result<uint32_t> Host::load(const std::string& path, bool null_table) {
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    return fail("load " + path + ": " + (why ? why : "dlopen failed"));
  }
  state_->libraries.push_back(library);
  auto entry = reinterpret_cast<RegisterEntry>(dlsym(library, "qel_plugin_register"));
  if (entry == nullptr) return fail("load " + path + ": no qel_plugin_register export");

  detail::HostCore& core = *state_->core;
  core.set_loading_plugin(path);
  uint32_t result = 0;
  if (null_table) {
    result = entry(nullptr);
  } else {
    std::vector<unsigned char> table = table_bytes(core.options, core.runtime_ctx());
    result = entry(table.data());
  }
  core.set_loading_plugin("");
  return result;
}

const std::vector<Registration>& Host::registrations() const {
  return state_->core->registrations();
}

std::vector<ActionRecord> Host::actions() const {
  return state_->core->actions();
}

Value Host::session_entries() const {
  return state_->core->service.session_entries();
}

void Host::append_session_entry(const Value& entry) {
  state_->core->service.append_session_entry(entry);
}

Value Host::active_tools() const {
  return state_->core->service.active_tools();
}

void* Host::runtime_ctx() const {
  return state_->core->runtime_ctx();
}

std::vector<std::string> Host::breaches() const {
  std::vector<std::string> out = state_->core->recorded_breaches();
  for (std::string& unreleased : state_->core->ledger.unreleased())
    out.push_back(std::move(unreleased));
  return out;
}

}  // namespace qel::harness
