#pragma once
// The tolerant matching of the edit tool: a normalised view of the file text
// (NFKC, no trailing white space, ASCII dashes, quotes and spaces) in which
// an oldText that differs only in those forms still matches, and the maps
// that carry a match in the view back to byte ranges of the file text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "edit_diagnostics.hpp"

namespace qel::edit {

// The matching normalisation of a whole text.
std::string normalize_whole_text(std::string_view text);

// Where a needle was found: in the haystack itself, or (normalized) in the
// matching normalisation of the haystack.
struct FindResult {
  std::optional<std::size_t> position;  // byte offset into the text searched
  std::size_t length = 0;               // bytes of the match
  bool found = false;
  bool normalized = false;  // found only after normalising both texts
};

// Exact first occurrence, else the first occurrence after normalising both.
FindResult find_exact_or_normalized(std::string_view haystack, std::string_view needle);

// How an edit is resolved: on the base text (found verbatim, or not found at
// all), through the matching view (found only after normalising), or not at
// all because its input check already failed.
enum class EditRoute : std::uint8_t { Exact = 0, View = 1, Skipped = 2 };

EditRoute classify_edit_for_view(std::size_t index, std::string_view old_text,
                                 std::string_view base, const std::vector<EditError>& errors);

struct ByteMapEntry {
  std::size_t char_index = 0;  // view character that holds the byte
  std::size_t line_index = 0;  // 0-based line of that character
};

struct CharRange {
  std::size_t start = 0;  // byte range of the base character a view character came from
  std::size_t end = 0;
};

// One character of the per-character view.
struct ViewEntry {
  std::size_t base_start = 0;
  char32_t character = 0;
  std::size_t base_end = 0;
};

// The view of one base text, which it refers to and which must outlive it.
// Its maps are kept compact (a character
// checkpoint every 64 view bytes, the per-character view recomputed for the
// one line a query needs) so a view of a large file stays small.
class MatchingView {
 public:
  const std::string& text() const { return text_; }
  std::size_t base_length() const { return base_.size(); }
  std::size_t character_count() const { return character_count_; }
  // Byte offsets of line starts: 0, then the offset after each line feed.
  const std::vector<std::size_t>& view_line_starts() const { return view_line_starts_; }
  const std::vector<std::size_t>& base_line_starts() const { return base_line_starts_; }

  // The byte map: for a view byte offset (0 to text().size() inclusive), the
  // view character holding it and that character's line; the end maps to
  // (character count, last line).
  ByteMapEntry byte_map(std::size_t offset) const;

  // Whether the per-character view reproduces text() exactly.
  bool has_character_map() const { return has_character_map_; }
  // The base range a view character came from; requires has_character_map().
  CharRange character_range(std::size_t char_index) const;

 private:
  friend MatchingView build_matching_view(std::string_view base);

  std::string_view base_;
  std::string text_;
  std::size_t character_count_ = 0;
  std::vector<std::size_t> view_line_starts_;
  std::vector<std::size_t> base_line_starts_;
  std::vector<std::size_t> line_char_starts_;  // view character index at each line start
  std::vector<std::size_t> char_checkpoints_;  // characters starting before byte 64k
  bool has_character_map_ = false;
  // The per-character view of the line last asked about.
  mutable std::size_t cached_line_ = static_cast<std::size_t>(-1);
  mutable std::vector<ViewEntry> cached_entries_;
};

MatchingView build_matching_view(std::string_view base);

// The per-character view of a text: each base character normalised alone,
// white space before a line end dropped.
std::vector<ViewEntry> per_character_view(std::string_view base);

// Replacement of one byte range [start, end) of the base text.
struct ReplacementSpan {
  std::string replacement;
  std::size_t start = 0;
  std::size_t end = 0;
};

// A match [start, end) in view byte offsets.
using ViewMatch = std::pair<std::size_t, std::size_t>;

// Maps the ascending view matches of one edit back to base-text spans,
// character-precise where both edges are clean, else widened to whole lines,
// and merges the ones that overlap in the base text. Each span's replacement
// is its view text with every match in it replaced by `new_text`.
std::vector<ReplacementSpan> map_view_matches(const MatchingView& view,
                                              const std::vector<ViewMatch>& matches,
                                              std::string_view new_text);

// NFKC of one character with en and em dashes and typographic quotes made
// ASCII; nothing else changes and no white space is removed.
std::string normalize_char(char32_t c);
std::string normalize_text(std::string_view text);

}  // namespace qel::edit
