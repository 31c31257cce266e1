#pragma once
// Repair of UTF-8 that arrives in pieces (a streamed body): the same
// replacement as utf8_lossy, with a sequence that a piece cuts off carried to
// the next piece rather than replaced.
#include <string>
#include <string_view>

namespace qel::text {

class Utf8PieceRepair {
 public:
  // Appends `bytes` to `out`, each ill-formed subpart replaced by U+FFFD; a
  // sequence still open at the end of `bytes` waits for the next piece.
  void feed(std::string_view bytes, std::string& out);
  // Whether a sequence the last piece cut off is waiting.
  [[nodiscard]] bool holding() const { return !held_.empty(); }
  // Forgets the waiting sequence (the input ended; the caller answers it).
  void clear() { held_.clear(); }

 private:
  std::string held_;  // at most three bytes
};

}  // namespace qel::text
