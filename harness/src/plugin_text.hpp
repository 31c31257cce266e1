#pragma once
// Reads a text a plug-in handed to the host without trusting its record: a
// null pointer with a length, or an absurd length, is reported instead of
// being read.
#include <optional>
#include <string>
#include <string_view>

#include "qel/sdk/abi.hpp"

namespace qel::harness::detail {

struct PluginText {
  std::string text;
  std::optional<std::string> fault;  // set when the record could not be read
};

// The record's bytes where the plug-in keeps them, with the same checks as
// a copy: valid until the record is given back. Empty on a fault.
struct PluginView {
  std::string_view text;
  std::optional<std::string> fault;
};
PluginView view_plugin_text(const abi::HostStr* record, std::string_view what);

// `what` names the text in the fault ("poll text of edit").
PluginText read_plugin_text(const abi::HostStr* record, std::string_view what);

// Copies host-side records the plug-in passed in (names, descriptions,
// requests) with the same checks.
inline PluginText read_plugin_text(const abi::HostStr& record, std::string_view what) {
  return read_plugin_text(&record, what);
}

}  // namespace qel::harness::detail
