#pragma once
// Reply slots the host hands to command handlers and the prompt hook.
#include <optional>
#include <string>

#include "qel/sdk/abi.hpp"

namespace qel::sdk {

// A reply slot given by the host for one handler call. `slot` may be null;
// `written` is false at the start of each call.
struct ReplyHolder {
  abi::HostStr* slot = nullptr;
  bool written = false;
};

// Writes `text` (or {null, 0} for none) into the slot as an exact-size
// plug-in buffer, first releasing what this same holder wrote before. A
// null slot drops the text and answers false. The host's earlier content of
// the slot is never touched.
bool set_reply_slot(ReplyHolder& holder, std::optional<std::string> text);

}  // namespace qel::sdk
