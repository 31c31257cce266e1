// Whether a test program runs with a sanitizer's runtime. The compiler's own
// marks cannot tell: the sanitizer trees link test bodies that the optimised
// tree compiled (QEL_TEST_OBJECTS_FROM), so a check that must know asks the
// running program instead.
#pragma once

#include <dlfcn.h>

namespace qel::testing {

// AddressSanitizer keeps freed blocks aside for a while and its allocator's
// lock can be inherited held by a fork; its runtime exports its entry.
inline bool address_sanitizer_runs() {
  return ::dlsym(RTLD_DEFAULT, "__asan_init") != nullptr;
}

// ThreadSanitizer's shadow memory grows with all the program touches.
inline bool thread_sanitizer_runs() {
  return ::dlsym(RTLD_DEFAULT, "__tsan_init") != nullptr;
}

// Under either, a resident size says nothing of what the program holds.
inline bool resident_sizes_are_skewed() {
  return address_sanitizer_runs() || thread_sanitizer_runs();
}

}  // namespace qel::testing
