#pragma once
// The pre-filled command reply slot. Before a command handler runs, the host
// writes a record into the slot that the plug-in must overwrite or leave
// alone, never release nor write through. The record names a heap block of
// known bytes (a canary) that only the host owns; after the handler returns
// the host looks at the block: a release shows as changed bytes (the C
// library's allocator writes its own links into a freed block) or, under a
// sanitizer, as a block its runtime no longer counts as allocated. Nothing
// here replaces or wraps the allocator.
#include <cstddef>

#include "qel/sdk/abi.hpp"

namespace qel::harness::detail {

class ReplyCanary {
 public:
  ReplyCanary();
  // Frees the block, unless the plug-in released it or took it over.
  ~ReplyCanary();
  ReplyCanary(const ReplyCanary&) = delete;
  ReplyCanary& operator=(const ReplyCanary&) = delete;

  abi::HostStr record() const { return abi::HostStr{block_, kLength}; }
  bool holds(const abi::HostStr& slot) const { return slot.ptr == block_ && slot.len == kLength; }
  bool same_block(const void* p) const { return p == block_; }

  enum class State {
    Intact,
    Overwritten,  // still allocated (known only under a sanitizer), bytes changed
    Released,     // released, or changed where a release cannot be told from a write
  };
  // Reads the block only while it is known to be allocated.
  State state() const;
  // The block is no longer the host's to free.
  void give_up() { owned_ = false; }

 private:
  // Small enough that a release always goes to the allocator's per-thread
  // caches, which write into the first bytes of the block.
  static constexpr size_t kLength = 48;
  char* block_ = nullptr;
  bool owned_ = true;
};

}  // namespace qel::harness::detail
