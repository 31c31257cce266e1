/*
 * Stores registrations in fixed-size blocks that are allocated on demand and freed together with
 * the store. Appending threads take turns on a mutex, while readers rely on the release and
 * acquire order of the block pointers and the count.
 */
#include "registration_store.hpp"

namespace qel::harness::detail {

RegistrationStore::~RegistrationStore() {
  for (auto& block : blocks_) delete[] block.load();
}

bool RegistrationStore::append(Registration registration) {
  std::lock_guard lock(append_mutex_);
  const size_t index = size_.load(std::memory_order_relaxed);
  // Index 600, for example, falls in block 2 at offset 88.
  const size_t block = index / kBlock;
  if (block >= kBlocks) return false;
  Registration* entries = blocks_[block].load(std::memory_order_relaxed);
  if (entries == nullptr) {
    entries = new Registration[kBlock];
    blocks_[block].store(entries, std::memory_order_release);
  }
  entries[index % kBlock] = std::move(registration);
  // Publishing the count last is what lets a reader who sees it find the entry complete.
  size_.store(index + 1, std::memory_order_release);
  return true;
}

const Registration& RegistrationStore::at(size_t index) const {
  return blocks_[index / kBlock].load(std::memory_order_acquire)[index % kBlock];
}

}  // namespace qel::harness::detail
