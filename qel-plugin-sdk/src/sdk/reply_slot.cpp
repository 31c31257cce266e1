// Reply slots: only what this holder wrote during the current handler call
// is ever released; the host's earlier content of the slot is not ours.
#include "qel/sdk/reply_slot.hpp"

#include "qel/sdk/boundary.hpp"

namespace qel::sdk {

bool set_reply_slot(ReplyHolder& holder, std::optional<std::string> text) {
  if (holder.slot == nullptr) return false;
  if (holder.written && holder.slot->ptr != nullptr && holder.slot->len != 0) {
    free_result(holder.slot);
  }
  *holder.slot = text ? into_host_string(std::move(*text)) : abi::HostStr{nullptr, 0};
  holder.written = true;
  return true;
}

}  // namespace qel::sdk
