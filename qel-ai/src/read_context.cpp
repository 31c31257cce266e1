/*
 * Builds the path of a failing value from the inside out and puts it before the cause: "content"
 * grows to "[2].content" and then to "messages[2].content".
 */
#include "read_context.hpp"

#include <string>

namespace qel::ai {

void ReadContext::prepend_key(std::string_view key) {
  std::string segment(key);
  // No dot goes before an index, which joins directly.
  if (!path_.empty() && path_.front() != '[') segment += '.';
  path_ = segment + path_;
}

void ReadContext::prepend_index(std::size_t index) {
  std::string segment = "[" + std::to_string(index) + "]";
  if (!path_.empty() && path_.front() != '[') segment += '.';
  path_ = segment + path_;
}

Error ReadContext::located(Error cause) const {
  if (path_.empty()) return cause;
  return fail(path_ + ": " + cause.message);
}

}  // namespace qel::ai
