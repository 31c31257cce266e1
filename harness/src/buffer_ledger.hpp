#pragma once
// Keeps account of every buffer the host hands to a plug-in, so that each
// release can be checked against what was handed out: the right function,
// the right length, exactly once, and never for a borrowed buffer.
//
// A buffer stays allocated after its release, or after the call that
// borrowed it returned, until kKeptSettled later buffers have settled too:
// meanwhile its address is not reused and a second release is seen as such,
// and under AddressSanitizer it is poisoned so that a plug-in reading it is
// caught. Then it is freed (a release of it from then on is a release of an
// unknown pointer), so a long run keeps a bounded amount. A buffer the
// plug-in still owns when the ledger dies (its thread was inside a host call
// when the host went away) stays allocated for the rest of the process.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/sdk/abi.hpp"

namespace qel::harness::detail {

// Who must give the buffer back, and through which host function.
enum class BufferUse {
  Borrowed,      // the host takes it back after the call; the plug-in never releases it
  FreeBuffer,    // the plug-in releases it through the table's free_buffer
  ArgumentFree,  // the plug-in releases it through the free function given to start
};

enum class ReleasePath { FreeBuffer, ArgumentFree };

class BufferLedger {
 public:
  static constexpr size_t kKeptSettled = 4096;

  BufferLedger() = default;
  ~BufferLedger();
  BufferLedger(const BufferLedger&) = delete;
  BufferLedger& operator=(const BufferLedger&) = delete;

  // Copies `bytes` into a fresh host buffer. Empty texts still get a unique
  // non-null pointer so that they can be told apart.
  abi::HostStr hand_out(std::string_view bytes, std::string label, BufferUse use);

  // The call the buffer was handed to has returned: from now on an owned
  // buffer must have been released, and a borrowed one is no longer valid.
  void call_returned(const abi::HostStr& buffer);

  // Checks one release made by a plug-in; the answer is the breach, if any.
  std::optional<std::string> release(const abi::HostStr* record, ReleasePath path);

  // Owned buffers whose release was due and never came.
  std::vector<std::string> unreleased() const;

  // A pre-filled reply slot is live while its handler runs; its release
  // through a host function is named as such.
  void watch_prefilled(const void* ptr, std::string label);
  void unwatch_prefilled(const void* ptr);

 private:
  struct Entry {
    std::unique_ptr<char[]> bytes;
    uint64_t len = 0;
    std::string label;
    BufferUse use = BufferUse::Borrowed;
    bool due = false;
    bool released = false;
    bool settled = false;  // nothing more is due for it: released, or borrowed and returned
    uint64_t sequence = 0;
  };

  // Counts the entry as settled and frees the oldest settled entries beyond kKeptSettled.
  void settle(std::map<const char*, Entry>::iterator it);

  mutable std::mutex mutex_;
  std::map<const char*, Entry> entries_;
  std::map<const void*, std::string> prefilled_;
  std::deque<const char*> settled_;  // oldest first
  uint64_t handed_out_ = 0;
};

const char* path_name(ReleasePath path);

}  // namespace qel::harness::detail
