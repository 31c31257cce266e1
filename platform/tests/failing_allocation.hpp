#pragma once
// Memory that runs out on purpose: this test program's operator new (and
// new[]) fails once, on the thread that asked for it, after a given number
// of allocations.
#include <cstddef>

namespace qel::platform::testing {

// While it lives, the calling thread's allocations succeed `allowed` times
// and then throw std::bad_alloc once; later ones succeed again.
class FailingAllocation {
 public:
  explicit FailingAllocation(long allowed) noexcept;
  ~FailingAllocation();
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;

  // Whether the failure came.
  bool failed() const noexcept;
};

}  // namespace qel::platform::testing
