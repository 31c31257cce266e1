// Host: loading a plug-in through its exported entry with a table of its
// own, and the records the core keeps, read back for the tests.
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <vector>

#include "host_state.hpp"
#include "inside_entry.hpp"
#include "plugin_machine.hpp"
#include "qel/json/member.hpp"
#include "table_slots.hpp"

namespace qel::harness {
namespace {

using RegisterEntry = uint32_t (*)(const void* table);

// The table as the plug-in sees it: exactly `table_size` bytes (at least the
// two header fields), so a plug-in reading past the size it was told is caught
// by the sanitizers. It lives only for the registration call: a plug-in must
// keep copies, never the host's pointer.
std::vector<unsigned char> table_bytes(const HostOptions& options, const TableOptions& table,
                                       size_t slot, void* runtime_ctx) {
  const uint32_t size = table.table_size.value_or(options.table_size);
  const abi::HostTable record =
      detail::make_host_table(table.abi_version.value_or(options.abi_version), size,
                              table.null_slots.value_or(options.null_slots), slot, runtime_ctx);
  std::vector<unsigned char> bytes(std::max<size_t>(size, 8), 0);
  std::memcpy(bytes.data(), &record, std::min(bytes.size(), sizeof record));
  return bytes;
}

// The plug-in's global constructors run inside dlopen: the load is an entry
// of the plug-in's, and an exception one of them throws comes out of dlopen.
Result<void*> load_library(const std::string& path, const std::string& file) {
  const detail::InsideEntry loading(path, detail::kWhileLoaded);
  // The C library declares dlopen as never throwing, and the compiler would
  // drop the handler below: it is called through a pointer it cannot see into.
  void* (*volatile open_library)(const char*, int) = dlopen;
  try {
    void* library = open_library(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library != nullptr) return library;
  } catch (const std::exception& e) {
    return fail(std::string("a global constructor of the plug-in threw while it was loaded: ") +
                e.what());
  } catch (...) {
    return fail("a global constructor of the plug-in threw while it was loaded");
  }
  const char* why = dlerror();
  if (auto foreign = detail::foreign_machine_text(file)) return fail(std::move(*foreign));
  return fail(why ? why : "dlopen failed");
}

// dlopen would search the library path for a name without a slash; a host loads plug-ins by file.
Result<RegisterEntry> open_plugin(const std::string& path, std::vector<void*>* libraries) {
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  auto loaded = load_library(path, file);
  if (!loaded) return std::move(loaded).take_error();
  void* library = *loaded;
  if (libraries != nullptr) libraries->push_back(library);
  detail::note_opened_plugin(path, library);
  auto entry = reinterpret_cast<RegisterEntry>(dlsym(library, "qel_plugin_register"));
  if (entry == nullptr) return fail("no qel_plugin_register export");
  return entry;
}

}  // namespace

Status check_plugin_file(const std::string& path) {
  auto entry = open_plugin(path, nullptr);
  if (!entry) return std::move(entry).take_error();
  return ok_status();
}

Host::Host(HostOptions options) : state_(std::make_unique<State>()) {
  state_->core = std::make_shared<detail::HostCore>(std::move(options));
}

Host::~Host() {
  for (size_t slot : state_->slots) detail::unbind_table(slot);
}

Result<uint32_t> Host::load(const std::string& path, bool null_table) {
  TableOptions table;
  table.null_table = null_table;
  return load(path, table);
}

Result<uint32_t> Host::load(const std::string& path, const TableOptions& table) {
  auto opened = open_plugin(path, &state_->libraries);
  if (!opened) return fail("load " + path + ": " + opened.error());
  const RegisterEntry entry = *opened;

  detail::HostCore& core = *state_->core;
  const detail::InsideEntry inside(path, "qel_plugin_register");
  if (table.null_table) return entry(nullptr);
  auto slot = detail::bind_table(state_->core, path);
  if (!slot) return fail("load " + path + ": " + slot.error());
  state_->slots.push_back(*slot);
  std::vector<unsigned char> bytes = table_bytes(core.options, table, *slot, core.runtime_ctx());
  return entry(bytes.data());
}

RegistrationList Host::registrations() const {
  const detail::RegistrationStore& store = state_->core->registrations();
  return RegistrationList(&store, store.size());
}

const Registration& RegistrationList::operator[](size_t index) const {
  return store_->at(index);
}

const Registration& RegistrationList::at(size_t index) const {
  if (index >= size_)
    throw std::out_of_range("registration " + std::to_string(index) + " of " +
                            std::to_string(size_));
  return store_->at(index);
}

std::vector<ActionRecord> Host::actions() const {
  return state_->core->actions();
}

Value Host::session_entries() const {
  return state_->core->sessions.entries();
}

void Host::append_session_entry(const Value& entry) {
  state_->core->sessions.append(entry);
}

void Host::switch_session(const std::string& session) {
  state_->core->sessions.switch_to(session);
}

std::string Host::session() const {
  return state_->core->sessions.current();
}

// Asked of the service that owns GetActiveTools, so a module that takes the
// code over is what this reports; the question is not recorded as an action.
Value Host::active_tools() const {
  const auto code = static_cast<uint32_t>(abi::RuntimeAction::GetActiveTools);
  auto answer = state_->core->services.serve(ActionCall{code, "{}", nullptr, ""});
  if (!answer || answer->status != 0) return Value::array();
  auto reply = json::parse(answer->reply);
  const Value* tools = reply ? json::find_member(*reply, "tools") : nullptr;
  return tools != nullptr ? *tools : Value::array();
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

std::vector<std::string> late_calls() {
  return detail::late_call_reports();
}

size_t end_process_on_late_call(int code) {
  return detail::end_process_on_late_call(code);
}

namespace detail {

ProviderAccess provider_access(const Host& host) {
  HostCore& core = *host.state_->core;
  return ProviderAccess{core, *core.provider_side};
}

}  // namespace detail

}  // namespace qel::harness
