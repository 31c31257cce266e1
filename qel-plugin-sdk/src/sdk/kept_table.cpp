// The kept-table forms. Each copies out of the host's table during
// registration; the host's pointer itself is never kept, and a tool-side
// plug-in never reads past its first 144 bytes.
#include "qel/sdk/kept_table.hpp"

#include <cstring>

namespace qel::sdk {

namespace {

abi::ToolHostTable copy_of(const abi::ToolHostTable* table) {
  abi::ToolHostTable copy{};
  // The table must be non-null and at least kToolTableSize bytes long; check_tool_table tests
  // both.
  std::memcpy(&copy, table, abi::kToolTableSize);
  return copy;
}

RuntimeLink link_of(const abi::ToolHostTable& table) {
  return RuntimeLink{table.runtime_action, table.free_buffer, table.runtime_ctx};
}

}  // namespace

// The first table wins; later calls do not read theirs. As copy_ is never written again, get() can
// hand out a pointer to it without a lock.
void OnceTable::keep(const abi::ToolHostTable* table) {
  std::call_once(once_, [&] {
    copy_ = copy_of(table);
    // Set after the copy, with release: a reader whose acquire load sees true also sees the whole
    // table.
    kept_.store(true, std::memory_order_release);
  });
}

const abi::ToolHostTable* OnceTable::get() const {
  return kept_.load(std::memory_order_acquire) ? &copy_ : nullptr;
}

std::optional<RuntimeLink> OnceTable::link() const {
  const abi::ToolHostTable* table = get();
  if (table == nullptr) return std::nullopt;
  return link_of(*table);
}

// Each call replaces the table before it, so get() returns a copy: a pointer could change under
// its reader.
void SharedTable::keep(const abi::ToolHostTable* table) {
  const abi::ToolHostTable copy = copy_of(table);
  // Locked only once the host's table has been read, so readers wait just for the assignment.
  std::unique_lock guard(lock_);
  copy_ = copy;
}

std::optional<abi::ToolHostTable> SharedTable::get() const {
  std::shared_lock guard(lock_);
  return copy_;
}

std::optional<RuntimeLink> SharedTable::link() const {
  std::shared_lock guard(lock_);
  if (!copy_) return std::nullopt;
  return link_of(*copy_);
}

// The latest table wins. Both pointers change under one lock, so link() cannot pair the action of
// one table with the free function of another. The table's context is not kept: the caller of
// link() brings its own.
void RuntimePair::keep(const abi::ToolHostTable* table) {
  std::lock_guard guard(lock_);
  runtime_action_ = table->runtime_action;
  free_buffer_ = table->free_buffer;
  kept_ = true;
}

std::optional<RuntimeLink> RuntimePair::link(void* ctx) const {
  std::lock_guard guard(lock_);
  if (!kept_) return std::nullopt;
  return RuntimeLink{runtime_action_, free_buffer_, ctx};
}

// The first table wins, as in OnceTable, but only its link is kept, context included.
void RuntimeTriple::keep(const abi::ToolHostTable* table) {
  std::call_once(once_, [&] {
    link_ = link_of(*table);
    kept_.store(true, std::memory_order_release);
  });
}

std::optional<RuntimeLink> RuntimeTriple::link() const {
  if (!kept_.load(std::memory_order_acquire)) return std::nullopt;
  return link_;
}

}  // namespace qel::sdk
