#include "free_watch.hpp"

#include <atomic>

namespace qel::harness::detail {
namespace {

constexpr char kGarbage[] = "harness-garbage-reply-slot";
std::atomic<uint64_t> g_garbage_frees{0};

}  // namespace

const char* garbage_reply_ptr() {
  return kGarbage;
}
uint64_t garbage_reply_len() {
  return sizeof(kGarbage) - 1;
}
bool is_garbage_reply(const void* p) {
  return p == kGarbage;
}
uint64_t garbage_reply_frees() {
  return g_garbage_frees.load();
}

}  // namespace qel::harness::detail

// clang links its sanitizer runtime into the executable, where it already
// defines free(); there the watch is left out and a freed slot goes unseen.
#if defined(__clang__) && defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEL_HARNESS_NO_FREE_WATCH
#endif
#endif

#if !defined(QEL_HARNESS_NO_FREE_WATCH)

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __interceptor_free(void* ptr);
#define QEL_HARNESS_REAL_FREE __interceptor_free
#else
extern "C" void __libc_free(void* ptr);
#define QEL_HARNESS_REAL_FREE __libc_free
#endif

extern "C" void free(void* ptr) noexcept {
  if (qel::harness::detail::is_garbage_reply(ptr)) {
    qel::harness::detail::g_garbage_frees.fetch_add(1);
    return;
  }
  QEL_HARNESS_REAL_FREE(ptr);
}

#endif
