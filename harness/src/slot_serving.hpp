#pragma once
// What the bodies of the host functions share: the shield that keeps a
// harness fault from unwinding into the plug-in, the copy of a borrowed text,
// and the opening every registration slot makes.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <type_traits>

#include "host_core.hpp"
#include "inside_entry.hpp"
#include "plugin_text.hpp"
#include "table_slots.hpp"

namespace qel::harness::detail {

// The status a slot answers when the harness cannot serve the call.
inline constexpr uint32_t kRefused = 1;

// Runs `body`; a harness fault is reported on stderr and answered with
// kRefused (or nothing, for a body that returns nothing).
template <class F>
auto shielded(const char* where, F&& body) noexcept -> decltype(body()) {
  const InsideEntry inside(where);
  try {
    return body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qel-harness: internal fault in %s: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "qel-harness: internal fault in %s\n", where);
  }
  if constexpr (!std::is_void_v<decltype(body())>) return kRefused;
}

// Copies a text the plug-in lends for the call; a malformed record is a breach.
inline std::string copy_text(HostCore& core, const abi::HostStr* record, const std::string& what) {
  PluginText read = read_plugin_text(record, what);
  if (read.fault) core.add_breach(*read.fault);
  return std::move(read.text);
}

// Serves the registration slot `function` of table `slot`: refuses once the
// host is gone, else runs body(bound, core, status) with the status the host
// options set for `function` (0 by default) and answers what it returns.
template <class F>
uint32_t serve_registration(size_t slot, const char* function, F&& body) noexcept {
  return shielded(function, [&]() -> uint32_t {
    auto bound = binding(slot, function);
    if (!bound) return kRefused;
    HostCore& core = *bound->core;
    const uint32_t status = core.slot_status(function).value_or(0);
    return body(*bound, core, status);
  });
}

}  // namespace qel::harness::detail
