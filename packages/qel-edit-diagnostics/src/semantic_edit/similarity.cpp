/*
 * Scores how alike two texts are by the characters they share in the same order. One text is
 * turned into bit masks by LcsPattern, then LcsScan takes the other text a character at a time and
 * updates one row of bits, from which the score can be read at any moment. The scan keeps a
 * pointer to its pattern, so the pattern must outlive it.
 */
#include "semantic_edit/similarity.hpp"

#include <algorithm>
#include <bit>

#include "semantic_edit/text.hpp"

namespace qel::edit {

// The early returns keep two empty texts from dividing zero by zero. An LCS of 3 with lengths 4
// and 5 gives 6 / 9 = 0.67.
double similarity_from_lcs(std::size_t lcs, std::size_t a_length, std::size_t b_length) {
  if (a_length == 0) return b_length == 0 ? 1.0 : 0.0;
  if (b_length == 0) return 0.0;
  return 2.0 * static_cast<double>(lcs) / static_cast<double>(a_length + b_length);
}

double similarity_bound(std::size_t a_length, std::size_t b_length) {
  return similarity_from_lcs(std::min(a_length, b_length), a_length, b_length);
}

LcsPattern::LcsPattern(std::string_view text) {
  const std::vector<char32_t> chars = decode_chars(text);
  length_ = chars.size();
  words_ = (length_ + 63) / 64;
  ascii_.assign(128 * words_, 0);
  ascii_present_.assign(128, false);
  for (std::size_t j = 0; j < chars.size(); ++j) {
    const std::uint64_t bit = std::uint64_t{1} << (j % 64);
    const char32_t c = chars[j];
    if (c < 128) {
      // Position j of the text is bit j % 64 of word j / 64 in its character's mask, so position
      // 70 is bit 6 of word 1.
      ascii_[c * words_ + j / 64] |= bit;
      ascii_present_[c] = true;
    } else {
      auto& mask = other_[c];
      if (mask.empty()) mask.assign(words_, 0);
      mask[j / 64] |= bit;
    }
  }
}

const std::uint64_t* LcsPattern::mask(char32_t c) const {
  if (c < 128) return ascii_present_[c] ? &ascii_[c * words_] : nullptr;
  const auto found = other_.find(c);
  return found == other_.end() ? nullptr : found->second.data();
}

LcsScan::LcsScan(const LcsPattern& pattern)
    : pattern_(&pattern), v_(pattern.words(), ~std::uint64_t{0}) {}

// Hyyrö's row step: V' = (V + (V & M)) | (V & ~M); the zero bits of V within
// the pattern's length count the common subsequence so far.
void LcsScan::push(char32_t c) {
  ++pushed_;
  const std::uint64_t* mask = pattern_->mask(c);
  if (mask == nullptr) return;
  std::uint64_t carry = 0;
  for (std::size_t w = 0; w < v_.size(); ++w) {
    const std::uint64_t v = v_[w];
    const std::uint64_t u = v & mask[w];
    const std::uint64_t sum = v + u;
    const std::uint64_t total = sum + carry;
    // Unsigned addition that wraps gives a sum smaller than its operand. At most one of the two
    // additions can wrap, so the carry into the next word is 0 or 1.
    carry = static_cast<std::uint64_t>(sum < v) | static_cast<std::uint64_t>(total < sum);
    v_[w] = total | (v & ~mask[w]);
  }
  work_ += v_.size();
}

void LcsScan::push(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) push(next_char(text, pos));
}

std::size_t LcsScan::lcs() const {
  std::size_t ones = 0;
  const std::size_t length = pattern_->length();
  for (std::size_t w = 0; w < v_.size(); ++w) {
    std::uint64_t word = v_[w];
    const std::size_t bits = std::min<std::size_t>(64, length - w * 64);
    // Bits past the pattern's end match nothing and would count as ones: a pattern of 70
    // characters keeps 6 bits of its second word.
    if (bits < 64) word &= (std::uint64_t{1} << bits) - 1;
    ones += static_cast<std::size_t>(std::popcount(word));
  }
  return length - ones;
}

double similarity(std::string_view a, std::string_view b) {
  const std::size_t a_length = text::scalar_count(a);
  const std::size_t b_length = text::scalar_count(b);
  if (a_length == 0 || b_length == 0) return similarity_from_lcs(0, a_length, b_length);
  // The shorter text takes the masks: fewer words per step.
  const bool a_shorter = a_length <= b_length;
  const LcsPattern pattern(a_shorter ? a : b);
  LcsScan scan(pattern);
  scan.push(a_shorter ? b : a);
  return scan.score();
}

}  // namespace qel::edit
