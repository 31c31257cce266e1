#include "failing_allocation.hpp"

#include <new>

namespace qel::platform::testing {
namespace {

constexpr long kNever = -1;
// Allocations left before the failure on this thread; kNever when none is
// asked for.
thread_local long allocations_left = kNever;
thread_local bool failure_came = false;

// Whether this allocation is the one to fail.
bool failing_now() {
  if (allocations_left == kNever) return false;
  if (allocations_left-- > 0) return false;
  failure_came = true;  // and kNever from here on
  return true;
}

}  // namespace

FailingAllocation::FailingAllocation(long allowed) noexcept {
  allocations_left = allowed;
  failure_came = false;
}

FailingAllocation::~FailingAllocation() {
  allocations_left = kNever;
}

bool FailingAllocation::failed() const noexcept {
  return failure_came;
}

}  // namespace qel::platform::testing

// The program is linked with these in place of operator new and new[]
// (tests/CMakeLists.txt), which works beside a sanitizer's own.
extern "C" void* __real__Znwm(std::size_t size);
extern "C" void* __real__Znam(std::size_t size);

extern "C" void* __wrap__Znwm(std::size_t size) {
  if (qel::platform::testing::failing_now()) throw std::bad_alloc();
  return __real__Znwm(size);
}

extern "C" void* __wrap__Znam(std::size_t size) {
  if (qel::platform::testing::failing_now()) throw std::bad_alloc();
  return __real__Znam(size);
}
