/*
 * Normalises a text line by line, searches in the result, and carries matches found there back to
 * byte ranges of the original. Each base line gives one view line, so a line index means the same
 * in both texts. build_matching_view also tests whether normalising character by character gives
 * the same text as normalising whole lines; map_view_matches uses character_range only when it
 * does, and otherwise replaces whole lines. normalize_char and normalize_text form a separate,
 * narrower normalisation that works on single characters and trims nothing.
 */
#include "semantic_edit/matching_view.hpp"

#include <algorithm>

#include "semantic_edit/text.hpp"

namespace qel::edit {
namespace {

// Covers the hyphens and dashes U+2010 to U+2015 and the minus sign U+2212. normalize_char folds
// only U+2013 and U+2014, so a change here reaches the view but not normalize_text.
bool is_view_dash(char32_t c) {
  return (c >= 0x2010 && c <= 0x2015) || c == 0x2212;
}
bool is_single_quote(char32_t c) {
  return c >= 0x2018 && c <= 0x201B;
}
bool is_double_quote(char32_t c) {
  return c >= 0x201C && c <= 0x201F;
}

// Applied after NFKC. The folding in append_line_entries has to give the same characters as this
// one, or the comparison in build_matching_view fails and the view loses its character map.
char32_t view_character(char32_t c) {
  if (c == 0xA0 || (c >= 0x2002 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000) {
    return U' ';
  }
  if (is_view_dash(c)) return U'-';
  if (is_single_quote(c)) return U'\'';
  if (is_double_quote(c)) return U'"';
  return c;
}

// NFKC never joins characters across a line feed (a starter that composes
// with nothing), so normalising line by line equals normalising the whole.
std::string normalize_line(std::string_view line) {
  // NFKC leaves ASCII unchanged and none of the folded characters is ASCII, so only the trimming
  // remains to be done.
  if (is_ascii(line)) return std::string(trim_end(line));
  const std::string composed = nfkc(line);
  const std::string_view kept = trim_end(composed);
  std::string out;
  out.reserve(kept.size());
  for (std::size_t pos = 0; pos < kept.size();)
    append_utf8(out, view_character(next_char(kept, pos)));
  return out;
}

// The per-character view of one line [start, end) of `base` (no line feed).
void append_line_entries(std::string_view base, std::size_t start, std::size_t end,
                         std::vector<ViewEntry>& out) {
  // White space waits here until a later character on the line shows that it is not trailing. What
  // is still pending when the line ends is dropped, in agreement with the trim_end in
  // normalize_line.
  std::vector<ViewEntry> pending;
  auto add = [&](std::size_t s, char32_t d, std::size_t e) {
    if (is_view_dash(d)) d = U'-';
    if (is_single_quote(d)) d = U'\'';
    if (is_double_quote(d)) d = U'"';
    if (is_white_space(d)) {
      pending.push_back({s, d, e});
      return;
    }
    out.insert(out.end(), pending.begin(), pending.end());
    pending.clear();
    out.push_back({s, d, e});
  };
  for (std::size_t pos = start; pos < end;) {
    const std::size_t s = pos;
    const char32_t c = next_char(base, pos);
    if (nfkc_inert(c)) {
      add(s, c, pos);
      continue;
    }
    // One base character can expand to several view characters, and each of them records the full
    // base range. The ligature U+FB01 at bytes 0 to 2 becomes f and i, both with the range [0, 3);
    // map_view_matches recognises a cut through an expansion by these equal starts.
    const std::string expansion = nfkc(base.substr(s, pos - s));
    for (std::size_t k = 0; k < expansion.size();) add(s, next_char(expansion, k), pos);
  }
}

std::string entries_text(const std::vector<ViewEntry>& entries) {
  std::string out;
  for (const ViewEntry& entry : entries) append_utf8(out, entry.character);
  return out;
}

}  // namespace

std::string normalize_whole_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = text.find('\n', start);
    // Without a further line feed the count is npos, and substr takes the rest of the text. A text
    // that ends in a line feed gets an empty last line, so its final line feed is kept.
    out.append(normalize_line(text.substr(start, lf == std::string_view::npos ? lf : lf - start)));
    if (lf == std::string_view::npos) break;
    out.push_back('\n');
    start = lf + 1;
  }
  return out;
}

FindResult find_exact_or_normalized(std::string_view haystack, std::string_view needle) {
  FindResult result;
  // The verbatim search comes first, so a needle present as written gets an offset into the
  // haystack itself and needs no mapping.
  const std::size_t exact = find_text(haystack, needle);
  if (exact != std::string_view::npos) {
    result.position = exact;
    result.length = needle.size();
    result.found = true;
    return result;
  }
  std::string normalized_haystack = normalize_whole_text(haystack);
  const std::string normalized_needle = normalize_whole_text(needle);
  const std::size_t position = find_text(normalized_haystack, normalized_needle);
  if (position != std::string::npos) {
    // This offset counts bytes of the normalised haystack, which can differ in length from the
    // original, so it must not be used to index `haystack`. The length is that of the normalised
    // needle for the same reason.
    result.position = position;
    result.length = normalized_needle.size();
    result.found = true;
    result.normalized = true;
    return result;
  }
  return result;
}

EditRoute classify_edit_for_view(std::size_t index, std::string_view old_text,
                                 std::string_view base, const std::vector<EditError>& errors) {
  // A recorded error wins before any search is made. Text found in neither form also leaves
  // `normalized` false, so the last line routes it as Exact.
  for (const EditError& error : errors) {
    if (error.index == index) return EditRoute::Skipped;
  }
  return find_exact_or_normalized(base, old_text).normalized ? EditRoute::View : EditRoute::Exact;
}

std::vector<ViewEntry> per_character_view(std::string_view base) {
  std::vector<ViewEntry> entries;
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = base.find('\n', start);
    append_line_entries(base, start, lf == std::string_view::npos ? base.size() : lf, entries);
    if (lf == std::string_view::npos) break;
    // The line feed gets its own entry after the white space before it has been dropped, so that
    // white space belongs to no entry's base range.
    entries.push_back({lf, U'\n', lf + 1});
    start = lf + 1;
  }
  return entries;
}

MatchingView build_matching_view(std::string_view base) {
  MatchingView view;
  view.base_ = base;
  view.base_line_starts_ = line_starts(base);
  view.has_character_map_ = true;
  view.text_.reserve(base.size());
  const std::size_t lines = view.base_line_starts_.size();
  std::vector<ViewEntry> entries;
  for (std::size_t k = 0; k < lines; ++k) {
    const std::size_t start = view.base_line_starts_[k];
    const std::size_t end = k + 1 < lines ? view.base_line_starts_[k + 1] - 1 : base.size();
    const std::string_view line = base.substr(start, end - start);
    const std::string view_line = normalize_line(line);
    // One differing line turns the map off for the whole view, and later lines are no longer
    // tested. An e followed by U+0301 does this: NFKC composes the pair into one character while
    // the per-character view keeps two, so character indexes would not line up. ASCII lines need
    // no test, since both ways only trim them.
    if (view.has_character_map_ && !is_ascii(line)) {
      entries.clear();
      append_line_entries(base, start, end, entries);
      view.has_character_map_ = entries_text(entries) == view_line;
    }
    view.text_.append(view_line);
    if (k + 1 < lines) view.text_.push_back('\n');
  }
  view.view_line_starts_ = line_starts(view.text_);

  const std::string& text = view.text_;
  view.char_checkpoints_.reserve(text.size() / 64 + 1);
  view.line_char_starts_.reserve(view.view_line_starts_.size());
  view.line_char_starts_.push_back(0);
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    // The checkpoint is stored before this byte is counted, so entry n holds the characters that
    // start before byte 64 * n. A line start is stored after its line feed has been counted, which
    // makes it the index of the next line's first character.
    if (pos % 64 == 0) view.char_checkpoints_.push_back(chars);
    if (!text::is_continuation_byte(text[pos])) ++chars;
    if (text[pos] == '\n') view.line_char_starts_.push_back(chars);
  }
  view.character_count_ = chars;
  return view;
}

ByteMapEntry MatchingView::byte_map(std::size_t offset) const {
  const auto after = std::upper_bound(view_line_starts_.begin(), view_line_starts_.end(), offset);
  const std::size_t line = static_cast<std::size_t>(after - view_line_starts_.begin()) - 1;
  // The end offset holds no byte, and an empty view has no checkpoint to read, so both must return
  // here.
  if (offset >= text_.size()) return {character_count_, line};
  const std::size_t block = offset / 64;
  // Starting from the checkpoint limits the count to 64 bytes. The counted range includes the byte
  // asked about, so one is taken off to get a 0-based index. In an all-ASCII view, offset 130
  // reads checkpoint 2 (128), adds 3 for bytes 128 to 130 and gives 130.
  std::size_t leads = char_checkpoints_[block];
  leads += text::scalar_count(std::string_view(text_).substr(block * 64, offset - block * 64 + 1));
  return {leads - 1, line};
}

CharRange MatchingView::character_range(std::size_t char_index) const {
  const auto after =
      std::upper_bound(line_char_starts_.begin(), line_char_starts_.end(), char_index);
  const std::size_t line = static_cast<std::size_t>(after - line_char_starts_.begin()) - 1;
  const std::size_t start = base_line_starts_[line];
  const std::size_t end =
      line + 1 < base_line_starts_.size() ? base_line_starts_[line + 1] - 1 : base_.size();
  // Repeated queries on one line normalise it once. The cache is written from a const method, so
  // calls on one view from several threads need outside locking.
  if (line != cached_line_) {
    cached_entries_.clear();
    append_line_entries(base_, start, end, cached_entries_);
    cached_line_ = line;
  }
  const std::size_t local = char_index - line_char_starts_[line];
  if (local < cached_entries_.size()) {
    return {cached_entries_[local].base_start, cached_entries_[local].base_end};
  }
  return {end, end + 1};  // the line feed that ends the line
}

std::vector<ReplacementSpan> map_view_matches(const MatchingView& view,
                                              const std::vector<ViewMatch>& matches,
                                              std::string_view new_text) {
  // A base range to replace, the view range that corresponds to it, and the inclusive run of match
  // indexes that fall inside it.
  struct Group {
    std::size_t base_start, base_end, view_start, view_end, first, last;
  };
  const std::string& text = view.text();
  const auto& base_starts = view.base_line_starts();
  const auto& view_starts = view.view_line_starts();
  const std::size_t last_line = view_starts.size() - 1;

  std::vector<Group> groups;
  for (std::size_t k = 0; k < matches.size(); ++k) {
    const auto [vs, ve] = matches[k];
    const ByteMapEntry start = view.byte_map(vs);
    const ByteMapEntry end = view.byte_map(ve);
    Group group{0, 0, vs, ve, k, k};
    bool precise = false;
    // An empty match has no last character for j - 1 to name, so it takes the whole-line path.
    if (view.has_character_map() && vs < ve) {
      const std::size_t i = start.char_index;
      const std::size_t j = end.char_index;
      const CharRange first = view.character_range(i);
      // An edge inside an expansion would cut a base character in two. If the base is U+FB01
      // followed by x, the view is "fix"; a match of "ix" starts at character 1, whose base range
      // starts at 0 just like that of character 0. The start is not clean, the whole line [0, 4)
      // is replaced, and the f is put back from the view text.
      const bool clean_start = i == 0 || view.character_range(i - 1).start != first.start;
      const CharRange before_end = view.character_range(j - 1);
      const bool clean_end =
          j == view.character_count() || view.character_range(j).start != before_end.start;
      if (clean_start && clean_end) {
        group.base_start = first.start;
        group.base_end = before_end.end;
        precise = true;
      }
    }
    if (!precise) {
      // Widening ends before the line feed of the line that holds view offset `ve`. The view range
      // grows in step with the base range, so the text around the match is written back in its
      // normalised form.
      const std::size_t a = start.line_index;
      const std::size_t b = end.line_index;
      group.base_start = base_starts[a];
      group.base_end = b < last_line ? base_starts[b + 1] - 1 : view.base_length();
      group.view_start = view_starts[a];
      group.view_end = b < last_line ? view_starts[b + 1] - 1 : text.size();
    }
    groups.push_back(group);
    // A widened range can reach back over more than one earlier group, hence the loop. Ranges that
    // merely touch stay separate. Match indexes in a merged group remain consecutive because
    // groups are added in match order.
    while (groups.size() >= 2 && groups[groups.size() - 2].base_end > groups.back().base_start) {
      const Group later = groups.back();
      groups.pop_back();
      Group& earlier = groups.back();
      earlier.base_start = std::min(earlier.base_start, later.base_start);
      earlier.base_end = std::max(earlier.base_end, later.base_end);
      earlier.view_start = std::min(earlier.view_start, later.view_start);
      earlier.view_end = std::max(earlier.view_end, later.view_end);
      earlier.last = later.last;
    }
  }

  std::vector<ReplacementSpan> spans;
  spans.reserve(groups.size());
  for (const Group& group : groups) {
    std::string replacement;
    std::size_t cursor = group.view_start;
    for (std::size_t k = group.first; k <= group.last; ++k) {
      // Copies the view text between the matches. The length is an unsigned difference, so the
      // matches must be ascending and must not overlap.
      replacement.append(text, cursor, matches[k].first - cursor);
      replacement.append(new_text);
      cursor = matches[k].second;
    }
    replacement.append(text, cursor, group.view_end - cursor);
    spans.push_back({std::move(replacement), group.base_start, group.base_end});
  }
  return spans;
}

std::string normalize_char(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
    return out;
  }
  std::string single;
  append_utf8(single, c);
  // NFKC runs before the folding, so characters it produces are folded too. U+2011 becomes U+2010
  // and stays so, while U+2026 becomes three full stops, so one character can give several.
  const std::string composed = nfkc_inert(c) ? single : nfkc(single);
  for (std::size_t pos = 0; pos < composed.size();) {
    char32_t d = next_char(composed, pos);
    if (d == 0x2013 || d == 0x2014) d = U'-';
    if (is_single_quote(d)) d = U'\'';
    if (is_double_quote(d)) d = U'"';
    append_utf8(out, d);
  }
  return out;
}

std::string normalize_text(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  // Each character is normalised alone, so a letter and a following combining mark are not
  // composed. The unicode_normalized pass treats the file text the same way, which keeps both
  // sides comparable.
  for (std::size_t pos = 0; pos < text.size();) out.append(normalize_char(next_char(text, pos)));
  return out;
}

}  // namespace qel::edit
