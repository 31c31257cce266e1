#pragma once
// The registrations of one host, in order. Entries never move once written,
// and the count is published only after an entry is complete, so a reader
// can walk the first n entries without a lock while plug-in threads append.
#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

#include "qel/harness/host.hpp"

namespace qel::harness::detail {

class RegistrationStore {
 public:
  static constexpr size_t kBlock = 256;
  static constexpr size_t kBlocks = 4096;  // room for about a million registrations

  RegistrationStore() = default;
  ~RegistrationStore();
  RegistrationStore(const RegistrationStore&) = delete;
  RegistrationStore& operator=(const RegistrationStore&) = delete;

  // False when the store is full; the registration is then not kept.
  bool append(Registration registration);
  size_t size() const { return size_.load(std::memory_order_acquire); }
  // Only for an index below a size() read before.
  const Registration& at(size_t index) const;

 private:
  std::mutex append_mutex_;
  std::array<std::atomic<Registration*>, kBlocks> blocks_{};
  std::atomic<size_t> size_{0};
};

}  // namespace qel::harness::detail
