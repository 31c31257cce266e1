/*
 * Copies each text into a heap block of its own, keyed by the block's address, and follows it
 * until it settles: released by the plug-in, or borrowed and returned. hand_out enters the block,
 * call_returned settles a borrowed one or marks an owned one as due, release checks what the
 * plug-in gives back, and unreleased lists what is due and still out. One mutex guards the
 * entries, the pre-filled slots and the settled queue; settle takes no lock itself and relies on
 * its caller to hold it.
 */
#include "buffer_ledger.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
// Poisoning makes instrumented code report a read of the bytes while the allocation itself stays
// in place.
extern "C" void __asan_poison_memory_region(void const volatile* addr, size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile* addr, size_t size);
#define QEL_HARNESS_POISON(p, n) __asan_poison_memory_region((p), (n))
#define QEL_HARNESS_UNPOISON(p, n) __asan_unpoison_memory_region((p), (n))
#else
#define QEL_HARNESS_POISON(p, n) ((void)(p), (void)(n))
#define QEL_HARNESS_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace qel::harness::detail {
namespace {

std::string pointer_text(const void* p) {
  char out[32];
  std::snprintf(out, sizeof out, "%p", p);
  return out;
}

// Allocations hold at least one byte, so an empty buffer has its own address.
size_t allocation_size(uint64_t len) {
  return len == 0 ? 1 : static_cast<size_t>(len);
}

// Owned buffers a plug-in had not given back when its host went away: a
// plug-in thread still inside a host call reads its reply after the host that
// served it has gone. They stay allocated for the rest of the process.
void keep_for_the_process(std::unique_ptr<char[]> bytes) {
  // Both objects are made with new and never deleted, so no destructor at process exit frees a
  // buffer that a plug-in thread may still be reading.
  static auto* mutex = new std::mutex();
  static auto* kept = new std::vector<std::unique_ptr<char[]>>();
  std::lock_guard lock(*mutex);
  kept->push_back(std::move(bytes));
}

}  // namespace

const char* path_name(ReleasePath path) {
  return path == ReleasePath::FreeBuffer ? "free_buffer" : "the argument free function";
}

BufferLedger::~BufferLedger() {
  // No lock is taken: no other call on the ledger may be running by now. Owned blocks without a
  // release move out whether or not they were due; the rest are freed with the map.
  for (auto& [ptr, entry] : entries_) {
    QEL_HARNESS_UNPOISON(ptr, allocation_size(entry.len));
    if (entry.use != BufferUse::Borrowed && !entry.released) {
      keep_for_the_process(std::move(entry.bytes));
    }
  }
}

abi::HostStr BufferLedger::hand_out(std::string_view bytes, std::string label, BufferUse use) {
  Entry entry;
  entry.bytes = std::make_unique<char[]>(allocation_size(bytes.size()));
  if (!bytes.empty()) std::memcpy(entry.bytes.get(), bytes.data(), bytes.size());
  entry.len = bytes.size();
  entry.label = std::move(label);
  entry.use = use;
  // Read before the entry moves into the map. The move passes on ownership of the block but not
  // its address, so the pointer stays valid as key and as answer.
  const char* ptr = entry.bytes.get();
  std::lock_guard lock(mutex_);
  entry.sequence = ++handed_out_;
  entries_.emplace(ptr, std::move(entry));
  return abi::HostStr{ptr, bytes.size()};
}

void BufferLedger::call_returned(const abi::HostStr& buffer) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(buffer.ptr);
  // The pointer is unknown when the entry has settled and been freed since, so this is no breach.
  if (it == entries_.end()) return;
  Entry& entry = it->second;
  // A plug-in hands a zero-length argument text back to nobody: nothing owns memory.
  if (entry.use == BufferUse::Borrowed ||
      (entry.use == BufferUse::ArgumentFree && entry.len == 0)) {
    // A released block was already poisoned by release, and settle ignores the second settlement.
    if (!entry.released) QEL_HARNESS_POISON(it->first, allocation_size(entry.len));
    settle(it);
    return;
  }
  entry.due = true;
}

void BufferLedger::settle(std::map<const char*, Entry>::iterator it) {
  // An entry queued twice would take two of the kept places. With 4096 kept, the 4097th settlement
  // frees the block that settled first.
  if (it->second.settled) return;
  it->second.settled = true;
  settled_.push_back(it->first);
  while (settled_.size() > kKeptSettled) {
    auto oldest = entries_.find(settled_.front());
    settled_.pop_front();
    if (oldest == entries_.end()) continue;
    QEL_HARNESS_UNPOISON(oldest->first, allocation_size(oldest->second.len));
    entries_.erase(oldest);
  }
}

std::optional<std::string> BufferLedger::release(const abi::HostStr* record, ReleasePath path) {
  const std::string via = path_name(path);
  if (record == nullptr) return "a plug-in called " + via + " with a null record";
  // The runtime-action wrapper releases the reply on every path, also when the host left it empty.
  if (record->ptr == nullptr && record->len == 0) return std::nullopt;
  std::lock_guard lock(mutex_);
  // Slots are looked up ahead of the entries because hand_out did not make them; further down they
  // would be reported as unknown pointers.
  if (auto slot = prefilled_.find(record->ptr); slot != prefilled_.end())
    return "a plug-in released " + slot->second + " through " + via;
  auto it = entries_.find(record->ptr);
  if (it == entries_.end())
    return "release of unknown pointer " + pointer_text(record->ptr) + " (" +
           std::to_string(record->len) + " bytes) through " + via;
  Entry& entry = it->second;
  if (entry.released) return "double release of " + entry.label + " through " + via;
  // Set before the path and length checks, so a faulty release still uses up the one allowed: a
  // second try is a double release, and unreleased does not list the buffer.
  entry.released = true;
  QEL_HARNESS_POISON(it->first, allocation_size(entry.len));
  const uint64_t handed_len = entry.len;
  const BufferUse use = entry.use;
  const std::string label = entry.label;
  settle(it);  // may free the entry: only the copies above are used from here on

  if (use == BufferUse::Borrowed)
    return label + " is borrowed for the call but was released through " + via;
  const ReleasePath expected =
      use == BufferUse::FreeBuffer ? ReleasePath::FreeBuffer : ReleasePath::ArgumentFree;
  // Only the first breach is reported. A 5-byte free_buffer text released with length 4 through
  // the argument function yields the path message, not the length one.
  if (expected != path)
    return label + " was released through " + via + " instead of " + path_name(expected);
  if (record->len != handed_len)
    return label + " was released with length " + std::to_string(record->len) +
           " but handed out with " + std::to_string(handed_len);
  return std::nullopt;
}

std::vector<std::string> BufferLedger::unreleased() const {
  // The map is ordered by address, so the sequence number goes along to sort the messages into
  // hand-out order.
  std::vector<std::pair<uint64_t, std::string>> found;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [ptr, entry] : entries_) {
      if (entry.use != BufferUse::Borrowed && entry.due && !entry.released)
        found.emplace_back(entry.sequence, entry.label + " (" + std::to_string(entry.len) +
                                               " bytes) was never released");
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& item : found) out.push_back(std::move(item.second));
  return out;
}

void BufferLedger::watch_prefilled(const void* ptr, std::string label) {
  std::lock_guard lock(mutex_);
  prefilled_[ptr] = std::move(label);
}

void BufferLedger::unwatch_prefilled(const void* ptr) {
  std::lock_guard lock(mutex_);
  prefilled_.erase(ptr);
}

}  // namespace qel::harness::detail
