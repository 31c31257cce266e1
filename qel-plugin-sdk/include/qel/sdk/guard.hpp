#pragma once
// Nothing unwinds into the host: every function handed to it runs its body
// through `guarded`, which ends the process with one line on standard error
// when anything escapes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

namespace qel::sdk {

[[noreturn]] void fatal(const char* what) noexcept;

template <class F>
auto guarded(const char* where, F&& body) noexcept -> decltype(body()) {
  try {
    return std::forward<F>(body)();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qel plug-in fault in %s: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "qel plug-in fault in %s: unknown exception\n", where);
  }
  std::fflush(stderr);
  std::abort();
}

}  // namespace qel::sdk

// Defines the deliverable's one export around its registration body:
//   QEL_PLUGIN_ENTRY(register_edit)
// where `uint32_t register_edit(const abi::ToolHostTable*)` (or
// `const abi::HostTable*` for the provider plug-in) is the body.
#define QEL_PLUGIN_ENTRY(body)                                                       \
  extern "C" __attribute__((visibility("default"))) uint32_t qel_plugin_register(    \
      const void* table) noexcept {                                                  \
    return ::qel::sdk::guarded("qel_plugin_register", [&] {                          \
      return body(static_cast<decltype(::qel::sdk::entry_table_type(body))>(table)); \
    });                                                                              \
  }

namespace qel::sdk {
// Lets QEL_PLUGIN_ENTRY cast to the body's own table pointer type.
template <class T>
T entry_table_type(uint32_t (*)(T));
}  // namespace qel::sdk
