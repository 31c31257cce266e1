#include "qel/sdk/handle_registry.hpp"

#include "qel/sdk/guard.hpp"

namespace qel::sdk {

uint64_t HandleRegistry::insert(std::shared_ptr<CallRecordBase> record) {
  uint64_t token = counter_.load();
  do {
    // Wrapping would hand out 0 and then reuse live tokens.
    if (token == UINT64_MAX) fatal("tool handle tokens exhausted");
  } while (!counter_.compare_exchange_weak(token, token + 1));

  std::lock_guard guard(lock_);
  if (!map_)
    map_ = std::make_unique<std::unordered_map<uint64_t, std::shared_ptr<CallRecordBase>>>();
  map_->emplace(token, std::move(record));
  return token;
}

std::shared_ptr<CallRecordBase> HandleRegistry::get(uint64_t token) const {
  std::lock_guard guard(lock_);
  if (!map_) return nullptr;
  auto found = map_->find(token);
  return found == map_->end() ? nullptr : found->second;
}

std::shared_ptr<CallRecordBase> HandleRegistry::remove(uint64_t token) {
  std::shared_ptr<CallRecordBase> record;
  {
    std::lock_guard guard(lock_);
    if (!map_) return nullptr;
    auto found = map_->find(token);
    if (found == map_->end()) return nullptr;
    record = std::move(found->second);
    map_->erase(found);
  }
  // A worker still holding the record sees its call as cancelled.
  record->request_cancel();
  return record;
}

HandleRegistry& HandleRegistry::instance() {
  // Never destroyed: worker threads may still look tokens up at exit.
  static auto* registry = new HandleRegistry;
  return *registry;
}

void HandleRegistry::set_next_token_for_tests(uint64_t next) {
  counter_.store(next);
}

}  // namespace qel::sdk
