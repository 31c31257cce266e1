// The in-memory session branches the runtime actions read and append to.
#include <algorithm>

#include "qel/harness/service.hpp"
#include "qel/json/member.hpp"

namespace qel::harness {

SessionBranches::SessionBranches(std::string first_session) : current_(std::move(first_session)) {
  // Makes the first branch at once. Together with switch_to() this ensures that the current
  // session has a branch, which the at() calls below count on. The name is read from current_, as
  // the parameter has been moved from.
  branches_[current_];
}

std::string SessionBranches::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void SessionBranches::switch_to(const std::string& session) {
  std::lock_guard lock(mutex_);
  current_ = session;
  // Leaves an existing branch as it is, so switching back to a session finds its entries again.
  branches_.try_emplace(session);
}

Value SessionBranches::entries() const {
  Value out = Value::array();
  // all_entries() takes the lock and copies only pointers; the values themselves are copied here,
  // after it is released.
  for (const Entry& entry : all_entries()) out.push_back(*entry);
  return out;
}

std::vector<SessionBranches::Entry> SessionBranches::all_entries() const {
  std::lock_guard lock(mutex_);
  return branches_.at(current_).entries;
}

size_t SessionBranches::append(Value entry) {
  const std::string* custom_type = json::string_member_or(entry, "type", "") == "custom"
                                       ? json::string_member(entry, "customType")
                                       : nullptr;
  // Copied because custom_type points into `entry`, which the next line moves away.
  std::string type = custom_type != nullptr ? *custom_type : std::string();
  auto stored = std::make_shared<const Value>(std::move(entry));
  std::lock_guard lock(mutex_);
  Branch& branch = branches_.at(current_);
  // Records the place the entry is about to take, so it has to run before the push below.
  if (custom_type != nullptr) branch.by_type[type].push_back(branch.entries.size());
  branch.entries.push_back(std::move(stored));
  return branch.entries.size();
}

std::vector<SessionBranches::Entry> SessionBranches::custom_entries(
    const std::vector<std::string>& types, bool newest_first, size_t limit) const {
  std::lock_guard lock(mutex_);
  const Branch& branch = branches_.at(current_);
  // The places of each asked type, in order; a type asked twice is read once.
  std::vector<const std::vector<size_t>*> lists;
  for (const std::string& type : types) {
    auto found = branch.by_type.find(type);
    if (found == branch.by_type.end()) continue;
    if (std::find(lists.begin(), lists.end(), &found->second) == lists.end())
      lists.push_back(&found->second);
  }
  // Merged from the chosen end, one step per entry taken.
  std::vector<size_t> taken(lists.size(), 0);
  std::vector<Entry> out;
  // With places {0, 3} and {1}, newest first and a limit of 2, this takes 3 and then 1; oldest
  // first it takes 0 and then 1.
  while (out.size() < limit) {
    size_t best = lists.size();
    size_t best_place = 0;
    for (size_t i = 0; i < lists.size(); ++i) {
      const std::vector<size_t>& places = *lists[i];
      if (taken[i] == places.size()) continue;
      const size_t place = newest_first ? places[places.size() - 1 - taken[i]] : places[taken[i]];
      if (best == lists.size() || (newest_first ? place > best_place : place < best_place)) {
        best = i;
        best_place = place;
      }
    }
    if (best == lists.size()) break;
    ++taken[best];
    out.push_back(branch.entries[best_place]);
  }
  return out;
}

}  // namespace qel::harness
