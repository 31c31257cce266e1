#pragma once
// The forms in which a deliverable keeps host-table entries for later host
// calls. Each copies out of the host's table during registration; the
// host's pointer itself is never kept, and only the first 144 bytes are
// read. Every form is safe to read from any thread.
#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "qel/sdk/abi.hpp"

namespace qel::sdk {

// The runtime-action entries a call needs, copied out of a kept table. Either
// function may be null (the host did not offer it).
struct RuntimeLink {
  abi::QelRuntimeActionFn runtime_action = nullptr;
  abi::QelFreeFn free_buffer = nullptr;
  void* runtime_ctx = nullptr;
};

// Whole 144-byte copy in a once-initialised cell: the first copy stays.
class OnceTable {
 public:
  // `table` must have passed check_tool_table.
  void keep(const abi::ToolHostTable* table);
  // The kept copy (valid for the life of the process), or null before any
  // keep().
  const abi::ToolHostTable* get() const;
  // The kept runtime entries with the table's runtime_ctx; none before any
  // keep().
  std::optional<RuntimeLink> link() const;

 private:
  std::once_flag once_;
  abi::ToolHostTable copy_{};
  std::atomic<bool> kept_{false};
};

// Whole 144-byte copy behind a reader-writer lock: a later keep() overwrites.
class SharedTable {
 public:
  void keep(const abi::ToolHostTable* table);
  // A copy of the kept table; none before any keep().
  std::optional<abi::ToolHostTable> get() const;
  std::optional<RuntimeLink> link() const;

 private:
  mutable std::shared_mutex lock_;
  std::optional<abi::ToolHostTable> copy_;
};

// (runtime_action, free_buffer) behind a mutex: a later keep() overwrites.
// The context comes from the call (runtimeHandle) or the command's ctx.
class RuntimePair {
 public:
  void keep(const abi::ToolHostTable* table);
  // The pair with `ctx` as context; none before any keep().
  std::optional<RuntimeLink> link(void* ctx) const;

 private:
  mutable std::mutex lock_;
  bool kept_ = false;
  abi::QelRuntimeActionFn runtime_action_ = nullptr;
  abi::QelFreeFn free_buffer_ = nullptr;
};

// (runtime_action, free_buffer, runtime_ctx) in a once cell: the first stays.
class RuntimeTriple {
 public:
  void keep(const abi::ToolHostTable* table);
  // None before any keep().
  std::optional<RuntimeLink> link() const;

 private:
  std::once_flag once_;
  RuntimeLink link_{};
  std::atomic<bool> kept_{false};
};

}  // namespace qel::sdk
