/*
 * Fills a heap block with known bytes and later tells from those bytes, or from a sanitizer's
 * allocation records, whether the block was left alone, written to or released. The build picks
 * the method: still_allocated asks the runtime under a sanitizer and otherwise answers true, which
 * leaves the byte comparison to decide.
 */
#include "reply_canary.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QEL_HARNESS_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The test is nested because a preprocessor without __has_feature could not parse it in the #elif
// itself.
#define QEL_HARNESS_SANITIZER_HEAP 1
#endif
#endif

#if defined(QEL_HARNESS_SANITIZER_HEAP)
// The sanitizers' allocator interface; a freed block is in quarantine (ASan)
// or has lost its heap record (TSan), and reading it would be reported.
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
extern "C" int __sanitizer_get_ownership(const volatile void* p);
#endif

namespace qel::harness::detail {
namespace {

constexpr char kPattern[] = "qel-harness: the pre-filled reply slot, never to be freed";
// The constructor and state() read 48 bytes of the pattern, so a shorter text would be read past
// its end.
static_assert(sizeof kPattern >= 48);

#if defined(QEL_HARNESS_SANITIZER_HEAP)
constexpr bool kKnowsAllocation = true;
bool still_allocated(const char* block, size_t length) {
  return __sanitizer_get_ownership(block) != 0 && __sanitizer_get_allocated_size(block) == length;
}
#else
constexpr bool kKnowsAllocation = false;
bool still_allocated(const char*, size_t) {
  return true;
}
#endif

}  // namespace

ReplyCanary::ReplyCanary() : block_(static_cast<char*>(std::malloc(kLength))) {
  if (block_ == nullptr) throw std::bad_alloc();
  std::memcpy(block_, kPattern, kLength);
}

ReplyCanary::~ReplyCanary() {
  if (owned_) std::free(block_);
}

ReplyCanary::State ReplyCanary::state() const {
  if (!still_allocated(block_, kLength)) return State::Released;
  if (std::memcmp(block_, kPattern, kLength) == 0) return State::Intact;
  // Without a sanitizer, changed bytes count as a release, because a stray write looks the same.
  return kKnowsAllocation ? State::Overwritten : State::Released;
}

}  // namespace qel::harness::detail
