#pragma once
// The engine's heap: every block the engine asks for is charged against a
// fixed budget, as its size rounded up to 8 plus 24 bytes. A request that
// would pass the budget is refused (the engine then raises its own out of
// memory error) and marks the budget exhausted for good, so a script that
// catches that error still ends with the memory status.
#include <cstddef>
#include <cstdint>
#include <memory>

struct JSMallocFunctions;
struct JSRuntime;

namespace qel::codemode {

inline constexpr size_t kHeapBudgetBytes = 33554432;

struct HeapBudget {
  size_t max_bytes = kHeapBudgetBytes;
  size_t used_bytes = 0;
  // Shared with the run's stop checks; only ever goes from false to true.
  std::shared_ptr<bool> exhausted = std::make_shared<bool>(false);
  // When set, a refusal also requests the engine's interrupt: the run ends
  // at the engine's next poll, before code compiled around the refusal runs.
  JSRuntime* runtime = nullptr;

  void* allocate(size_t size);
  void* allocate_zeroed(size_t count, size_t size);
  void release(void* block);
  void* resize(void* block, size_t size);
  static size_t usable_size(const void* block);

 private:
  void exhaust();
};

// Called once, at the process's first refusal, from inside the allocator:
// the engine process tells its worker at once, since the engine may not
// survive its own clean-up after a refusal. Set before any engine exists.
void set_exhaustion_notice(void (*notice)());

// The engine's allocator entry points; the runtime's opaque is a HeapBudget.
// They keep the engine's own size accounting up to date, which drives its
// cycle collector.
const JSMallocFunctions& budgeted_malloc_functions();

}  // namespace qel::codemode
