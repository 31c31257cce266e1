/*
 * Copies text for the host and lists each non-empty copy in one process-wide holder, under its
 * lock.
 */
#include "lifetime_text.hpp"

#include <mutex>
#include <vector>

#include "qel/sdk/boundary.hpp"

namespace qel::sdk::detail {

namespace {

struct LifetimeTexts {
  std::mutex lock;
  std::vector<const char*> texts;
};

LifetimeTexts& lifetime_texts() {
  static auto* kept = new LifetimeTexts;
  return *kept;
}

}  // namespace

abi::HostStr lifetime_text(std::string_view text) {
  abi::HostStr kept = into_host_string(text);
  // An empty text gives nothing to keep, so the holder stays untouched.
  if (kept.len != 0) {
    auto& holder = lifetime_texts();
    std::lock_guard guard(holder.lock);
    holder.texts.push_back(kept.ptr);
  }
  return kept;
}

}  // namespace qel::sdk::detail
