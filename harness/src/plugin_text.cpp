#include "plugin_text.hpp"

namespace qel::harness::detail {
namespace {

// Far beyond any text a plug-in hands out; a larger length is a broken record.
constexpr uint64_t kMaxPluginText = uint64_t{1} << 32;

}  // namespace

void read_plugin_text(const abi::HostStr* record, std::string_view what, PluginText& out) {
  out.text.clear();
  out.fault.reset();
  if (record == nullptr) {
    out.fault = std::string(what) + " was passed as a null record";
    return;
  }
  if (record->len == 0) return;
  if (record->ptr == nullptr) {
    out.fault = std::string(what) + " is {null, " + std::to_string(record->len) + "}";
    return;
  }
  if (record->len > kMaxPluginText) {
    out.fault = std::string(what) + " has an implausible length " + std::to_string(record->len);
    return;
  }
  out.text.assign(record->ptr, static_cast<size_t>(record->len));
}

PluginText read_plugin_text(const abi::HostStr* record, std::string_view what) {
  PluginText out;
  read_plugin_text(record, what, out);
  return out;
}

}  // namespace qel::harness::detail
