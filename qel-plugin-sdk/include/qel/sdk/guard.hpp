#pragma once
// Nothing unwinds into the host. Every function handed to it runs its whole
// body under one of three policies, by what its contract does with a fault:
//   guarded    the process ends with one line on standard error (tool
//              callbacks, event handlers, most of the plug-ins' own threads);
//   contained  the fault is answered with a result code, silently
//              (registrations, commands, hooks, and the plug-in threads
//              whose owner answers a fault itself);
//   reported   one line on standard error, then the fault's answer (the
//              provider side's stream handler and lifecycle callbacks).
// A plug-in thread names its policy when it starts (plugin_thread.hpp).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <type_traits>
#include <utility>

#include "qel/sdk/abi.hpp"
#include "qel/sdk/entry.hpp"

namespace qel::sdk {

// Writes `what` and a line feed to standard error and ends the process.
[[noreturn]] void fatal(const char* what) noexcept;

// Runs `body` and answers its result. Anything thrown out of it ends the
// process with "qel plug-in fault in {where}: {what}" on standard error.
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

// Runs `body` and answers its result. A fault thrown out of it (an
// allocation failure included) is discarded and answered with `fault`; what
// the body did before the fault stays done (a registration stays
// registered).
template <class F>
std::invoke_result_t<F&> contained(std::invoke_result_t<F&> fault, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return fault;
  }
}

// Writes the fault being handled as "qel provider fault in {where}: {what}"
// (without ": {what}" when it is not a std::exception). Call it only from
// inside a catch block.
void report_provider_fault(const char* where) noexcept;

// Runs `body` and answers its result; a fault thrown out of it is reported
// (report_provider_fault) and answered with `fault`.
template <class F>
std::invoke_result_t<F&> reported(const char* where, std::invoke_result_t<F&> fault,
                                  F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    report_provider_fault(where);
    return fault;
  }
}

// The same for a body without a result: after a reported fault the
// callback returns normally.
template <class F>
void reported(const char* where, F&& body) noexcept {
  try {
    body();
  } catch (...) {
    report_provider_fault(where);
  }
}

// Lets the entry macros cast to the body's own table pointer type.
template <class T>
T entry_table_type(uint32_t (*)(T));

}  // namespace qel::sdk

// Defines the deliverable's one export around its registration body:
//   QEL_PLUGIN_ENTRY(register_edit)
// where `uint32_t register_edit(const abi::ToolHostTable*)` gets the host's
// pointer unchecked (the body starts with check_tool_table). A fault ends
// the process.
#define QEL_PLUGIN_ENTRY(body)                                                       \
  extern "C" __attribute__((visibility("default"))) uint32_t qel_plugin_register(    \
      const void* table) noexcept {                                                  \
    return ::qel::sdk::guarded("qel_plugin_register", [&] {                          \
      return body(static_cast<decltype(::qel::sdk::entry_table_type(body))>(table)); \
    });                                                                              \
  }

// The same export for the deliverables whose registration answers a caught
// fault with abi::kRegisterFaultCaught instead of ending the process.
#define QEL_PLUGIN_ENTRY_CONTAINED(body)                                             \
  extern "C" __attribute__((visibility("default"))) uint32_t qel_plugin_register(    \
      const void* table) noexcept {                                                  \
    return ::qel::sdk::contained(::qel::abi::kRegisterFaultCaught, [&] {             \
      return body(static_cast<decltype(::qel::sdk::entry_table_type(body))>(table)); \
    });                                                                              \
  }

// The provider plug-in's export: runs check_provider_table and hands
// `uint32_t body(const abi::HostTable*)` the zeroed 168-byte local copy,
// which lives for the registration call only. A fault caught inside the body
// answers abi::kRegisterFaultCaught.
#define QEL_PROVIDER_ENTRY(body)                                                           \
  extern "C" __attribute__((visibility("default"))) uint32_t qel_plugin_register(          \
      const void* table) noexcept {                                                        \
    return ::qel::sdk::contained(::qel::abi::kRegisterFaultCaught, [&] {                   \
      ::qel::abi::HostTable copy;                                                          \
      if (const uint32_t code = ::qel::sdk::check_provider_table(table, &copy); code != 0) \
        return code;                                                                       \
      return body(&copy);                                                                  \
    });                                                                                    \
  }
