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

// `what` names the text in the fault ("poll text of edit").
PluginText read_plugin_text(const abi::HostStr* record, std::string_view what);
// The same into `out`, whose text keeps its capacity: a reader of many long
// texts in turn (a stream's events) then writes into memory it already has.
void read_plugin_text(const abi::HostStr* record, std::string_view what, PluginText& out);

// Copies host-side records the plug-in passed in (names, descriptions,
// requests) with the same checks.
inline PluginText read_plugin_text(const abi::HostStr& record, std::string_view what) {
  return read_plugin_text(&record, what);
}

}  // namespace qel::harness::detail
