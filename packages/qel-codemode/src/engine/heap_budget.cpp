/*
 * Gives the engine a heap with a fixed limit by wrapping malloc, realloc and free in a HeapBudget
 * that charges blocks as they are granted and credits them back on release. The js_budget
 * functions adapt that budget to the engine's allocator table, finding it through the state's
 * opaque pointer and copying its total into the engine's own counters. Each block carries its
 * rounded size in a header just before the pointer handed out, so release and resize need no
 * lookup table. A refusal goes through exhaust(), which flips the shared flag and asks the runtime
 * to stop.
 */
#include "heap_budget.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "quickjs.h"

namespace qel::codemode {

namespace {

constexpr size_t kHeader = 8;
constexpr size_t kOverhead = 24;
// Once the budget is exhausted the run is over; until the engine's next
// interrupt check ends it, only blocks this small are still granted (the
// error objects need them), so a script that catches the refusal cannot
// fill the freed room again and again in the meantime.
constexpr size_t kLargestBlockAfterExhaustion = 4096;

bool refused_after_exhaustion(const HeapBudget& budget, size_t round) {
  return *budget.exhausted && round > kLargestBlockAfterExhaustion;
}

// Rounded size, or 0 when rounding or the header would overflow.
size_t rounded(size_t size) {
  // The margin covers the 7 added for rounding plus header and overhead, so callers can add either
  // to the result without wrapping.
  if (size > std::numeric_limits<size_t>::max() - 7 - kHeader - kOverhead) return 0;
  // A request for 13 bytes becomes 16 and is charged as 40.
  return (size + 7) & ~size_t{7};
}

size_t header_of(const void* block) {
  size_t size;
  std::memcpy(&size, static_cast<const char*>(block) - kHeader, sizeof size);
  return size;
}

void* finish(void* raw, size_t size) {
  std::memcpy(raw, &size, sizeof size);
  return static_cast<char*>(raw) + kHeader;
}

void (*exhaustion_notice)() = nullptr;

}  // namespace

void set_exhaustion_notice(void (*notice)()) {
  exhaustion_notice = notice;
}

void HeapBudget::exhaust() {
  if (!*exhausted && exhaustion_notice != nullptr) {
    void (*notice)() = exhaustion_notice;
    // Cleared before the call, so a refusal inside the notice cannot call it again, and later
    // budgets in the process find it null.
    exhaustion_notice = nullptr;
    notice();
  }
  *exhausted = true;
  if (runtime != nullptr) JS_RequestInterrupt(runtime);
}

void* HeapBudget::allocate(size_t size) {
  if (size == 0) return nullptr;
  const size_t round = rounded(size);
  // With the default limit and nothing in use, 33554408 bytes just fit (plus 24 makes 33554432);
  // one byte more rounds up by 8 and is refused.
  if (round == 0 || refused_after_exhaustion(*this, round) ||
      used_bytes + round + kOverhead > max_bytes || used_bytes + round + kOverhead < used_bytes) {
    exhaust();
    return nullptr;
  }
  void* raw = std::malloc(round + kHeader);
  if (raw == nullptr) {
    exhaust();
    return nullptr;
  }
  used_bytes += round + kOverhead;
  return finish(raw, round);
}

void* HeapBudget::allocate_zeroed(size_t count, size_t size) {
  if (count == 0 || size == 0) return nullptr;
  if (count > std::numeric_limits<size_t>::max() / size) {
    exhaust();
    return nullptr;
  }
  void* block = allocate(count * size);
  if (block != nullptr) std::memset(block, 0, count * size);
  return block;
}

void HeapBudget::release(void* block) {
  if (block == nullptr) return;
  used_bytes -= header_of(block) + kOverhead;
  std::free(static_cast<char*>(block) - kHeader);
}

void* HeapBudget::resize(void* block, size_t size) {
  if (block == nullptr) return allocate(size);
  if (size == 0) {
    release(block);
    return nullptr;
  }
  const size_t old_charge = header_of(block) + kOverhead;
  const size_t round = rounded(size);
  // Shrinking stays possible after exhaustion; only growth to a large size is refused. On a
  // refusal or a failed realloc the old block stays valid and charged, so the caller still owns
  // it.
  if (round == 0 || (round > header_of(block) && refused_after_exhaustion(*this, round)) ||
      used_bytes < old_charge || used_bytes - old_charge + round + kOverhead > max_bytes) {
    exhaust();
    return nullptr;
  }
  void* raw = std::realloc(static_cast<char*>(block) - kHeader, round + kHeader);
  if (raw == nullptr) {
    exhaust();
    return nullptr;
  }
  // The old charge is swapped for the new: growing 16 bytes to 100 replaces 40 with 104 + 24 =
  // 128.
  used_bytes = used_bytes - old_charge + round + kOverhead;
  return finish(raw, round);
}

size_t HeapBudget::usable_size(const void* block) {
  return block == nullptr ? 0 : header_of(block);
}

namespace {

HeapBudget& budget_of(JSMallocState* state) {
  return *static_cast<HeapBudget*>(state->opaque);
}

void* js_budget_malloc(JSMallocState* state, size_t size) {
  void* block = budget_of(state).allocate(size);
  if (block != nullptr) ++state->malloc_count;
  state->malloc_size = budget_of(state).used_bytes;
  return block;
}

void js_budget_free(JSMallocState* state, void* block) {
  if (block == nullptr) return;
  budget_of(state).release(block);
  --state->malloc_count;
  state->malloc_size = budget_of(state).used_bytes;
}

void* js_budget_realloc(JSMallocState* state, void* block, size_t size) {
  const bool had = block != nullptr;
  void* result = budget_of(state).resize(block, size);
  if (!had && result != nullptr) ++state->malloc_count;
  // The count moves only when a block appears or disappears. A failed growth leaves it alone,
  // because the old block is still live.
  if (had && size == 0) --state->malloc_count;
  state->malloc_size = budget_of(state).used_bytes;
  return result;
}

size_t js_budget_usable_size(const void* block) {
  return HeapBudget::usable_size(block);
}

}  // namespace

const JSMallocFunctions& budgeted_malloc_functions() {
  static const JSMallocFunctions functions = {js_budget_malloc, js_budget_free, js_budget_realloc,
                                              js_budget_usable_size};
  return functions;
}

}  // namespace qel::codemode
