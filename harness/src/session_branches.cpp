// The in-memory session branches the runtime actions read and append to.
#include "qel/harness/service.hpp"

namespace qel::harness {

SessionBranches::SessionBranches(std::string first_session) : current_(std::move(first_session)) {
  branches_[current_] = Value::array();
}

std::string SessionBranches::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void SessionBranches::switch_to(const std::string& session) {
  std::lock_guard lock(mutex_);
  current_ = session;
  branches_.try_emplace(session, Value::array());
}

Value SessionBranches::entries() const {
  std::lock_guard lock(mutex_);
  return branches_.at(current_);
}

size_t SessionBranches::append(Value entry) {
  std::lock_guard lock(mutex_);
  Value& branch = branches_.at(current_);
  branch.push_back(std::move(entry));
  return branch.size();
}

}  // namespace qel::harness
