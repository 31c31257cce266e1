#pragma once
// Entry checks every tool-side deliverable makes before anything else, and
// the kept-table forms a deliverable may hold for later host calls.
#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "qel/sdk/abi.hpp"

namespace qel::sdk {

// 0 when the table passes (null: 2; version other than 4: 1; size below 144: 3).
uint32_t check_tool_table(const ToolHostTable* table);

// The runtime-action entries a call needs, copied out of a kept table.
struct RuntimeLink {
  QelRuntimeActionFn runtime_action = nullptr;
  QelFreeFn free_buffer = nullptr;
  void* runtime_ctx = nullptr;
};

// Whole 144-byte copy in a once-initialised cell: the first copy stays.
class OnceTable {
 public:
  void keep(const ToolHostTable* table);
  // The kept copy, or null before any keep().
  const ToolHostTable* get() const;
  std::optional<RuntimeLink> link() const;

 private:
  std::once_flag once_;
  ToolHostTable copy_{};
  std::atomic<bool> kept_{false};
};

// Whole 144-byte copy behind a reader-writer lock: a later keep() overwrites.
class SharedTable {
 public:
  void keep(const ToolHostTable* table);
  std::optional<ToolHostTable> get() const;
  std::optional<RuntimeLink> link() const;

 private:
  mutable std::shared_mutex lock_;
  std::optional<ToolHostTable> copy_;
};

// (runtime_action, free_buffer) behind a mutex: a later keep() overwrites.
// The context comes from the call (runtimeHandle) or the command's ctx.
class RuntimePair {
 public:
  void keep(const ToolHostTable* table);
  // The pair with `ctx` as context; none before any keep().
  std::optional<RuntimeLink> link(void* ctx) const;

 private:
  mutable std::mutex lock_;
  bool kept_ = false;
  QelRuntimeActionFn runtime_action_ = nullptr;
  QelFreeFn free_buffer_ = nullptr;
};

// (runtime_action, free_buffer, runtime_ctx) in a once cell: the first stays.
class RuntimeTriple {
 public:
  void keep(const ToolHostTable* table);
  std::optional<RuntimeLink> link() const;

 private:
  std::once_flag once_;
  RuntimeLink link_{};
  std::atomic<bool> kept_{false};
};

}  // namespace qel::sdk
