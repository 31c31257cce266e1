/*
 * Checks the pointer and length of a plug-in's text record before its bytes are touched, giving
 * either a view into the plug-in's memory or an owned copy.
 */
#include "plugin_text.hpp"

#include <utility>

namespace qel::harness::detail {
namespace {

// Far beyond any text a plug-in hands out; a larger length is a broken record.
constexpr uint64_t kMaxPluginText = uint64_t{1} << 32;

}  // namespace

PluginView view_plugin_text(const abi::HostStr* record, std::string_view what) {
  PluginView out;
  if (record == nullptr) {
    out.fault = std::string(what) + " was passed as a null record";
    return out;
  }
  // Tested before the pointer, so {null, 0} is an empty text while {null, 5} is a fault.
  if (record->len == 0) return out;
  if (record->ptr == nullptr) {
    out.fault = std::string(what) + " is {null, " + std::to_string(record->len) + "}";
    return out;
  }
  if (record->len > kMaxPluginText) {
    out.fault = std::string(what) + " has an implausible length " + std::to_string(record->len);
    return out;
  }
  out.text = std::string_view(record->ptr, static_cast<size_t>(record->len));
  return out;
}

PluginText read_plugin_text(const abi::HostStr* record, std::string_view what) {
  PluginView view = view_plugin_text(record, what);
  // On a fault the view is empty, so the copy is too.
  return PluginText{std::string(view.text), std::move(view.fault)};
}

}  // namespace qel::harness::detail
