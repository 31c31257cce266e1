#include "qel/text/utf8_pieces.hpp"

#include <algorithm>

#include "qel/text/utf8.hpp"

namespace qel::text {
namespace {

// Whether a sequence that starts with this byte and runs to the end of a
// piece may still be completed by the next one: a lead byte, not a stray
// continuation or a byte no sequence starts with.
bool completes_later(char lead) {
  const auto byte = static_cast<unsigned char>(lead);
  return byte >= 0xC2 && byte <= 0xF4;
}

}  // namespace

void Utf8PieceRepair::feed(std::string_view bytes, std::string& out) {
  std::size_t i = 0;
  if (!held_.empty()) {
    const std::size_t held = held_.size();
    const std::size_t taken = std::min(bytes.size(), std::size_t{4} - held);
    held_.append(bytes.substr(0, taken));
    const Utf8Step step = utf8_step(held_, 0);
    if (!step.well_formed && step.length == held_.size()) return;  // still cut off
    // The byte that broke the sequence is read afresh after the replacement.
    if (step.well_formed) {
      out.append(held_, 0, step.length);
    } else {
      out.append(kReplacementCharacter);
    }
    i = step.length - held;
    held_.clear();
  }
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      // Runs of ASCII, the common case, are copied whole.
      const std::size_t end = ascii_prefix_length(bytes, i + 1);
      out.append(bytes.substr(i, end - i));
      i = end;
      continue;
    }
    const Utf8Step step = utf8_step(bytes, i);
    if (step.well_formed) {
      out.append(bytes.substr(i, step.length));
    } else if (i + step.length == bytes.size() && completes_later(bytes[i])) {
      held_.assign(bytes.substr(i));
    } else {
      out.append(kReplacementCharacter);
    }
    i += step.length;
  }
}

}  // namespace qel::text
