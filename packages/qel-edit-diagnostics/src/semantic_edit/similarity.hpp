#pragma once
// The similarity of two texts: 2 x LCS / (|A| + |B|) over Unicode scalar
// values. The longest common subsequence is computed bit-parallel (64
// columns of the classic dynamic programme per machine word), which gives
// the same length as the two-row programme at a 64th of its cost.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qel::edit {

double similarity(std::string_view a, std::string_view b);

// Similarity from an LCS length and the two character counts, with the
// rules for empty texts.
double similarity_from_lcs(std::size_t lcs, std::size_t a_length, std::size_t b_length);

// The best similarity two texts of these lengths can reach.
double similarity_bound(std::size_t a_length, std::size_t b_length);

// Bound: a scoring pass, or either scan of the fallback (its start lines, its
// windows), takes no new line after 2^28 LCS word steps.
inline constexpr std::uint64_t kScoringWorkLimit = std::uint64_t{1} << 28;

// The match masks of one text, the fixed side of a bit-parallel LCS.
class LcsPattern {
 public:
  explicit LcsPattern(std::string_view text);
  std::size_t length() const { return length_; }
  std::size_t words() const { return words_; }
  // The positions of `c` in the pattern, or nullptr when it does not occur.
  const std::uint64_t* mask(char32_t c) const;

 private:
  std::size_t length_ = 0;
  std::size_t words_ = 0;
  std::vector<std::uint64_t> ascii_;  // 128 masks of `words_` words
  std::vector<bool> ascii_present_;
  std::unordered_map<char32_t, std::vector<std::uint64_t>> other_;
};

// The other side, fed one character at a time, so that a text growing by
// whole lines is scored without starting again.
class LcsScan {
 public:
  explicit LcsScan(const LcsPattern& pattern);
  void push(char32_t c);
  void push(std::string_view text);
  std::size_t pushed() const { return pushed_; }
  std::size_t lcs() const;
  std::uint64_t work() const { return work_; }
  double score() const { return similarity_from_lcs(lcs(), pushed_, pattern_->length()); }

 private:
  const LcsPattern* pattern_;
  std::vector<std::uint64_t> v_;
  std::size_t pushed_ = 0;
  std::uint64_t work_ = 0;
};

}  // namespace qel::edit
