/*
 * Holds ten strategies that look for the place in a file an inexact old text was meant to match.
 * Each one reads the same PassInput and returns the text it proposes, or nothing; none returns a
 * position. Some compare whole lines after trimming or collapsing, two score candidate blocks by
 * similarity to the old text, and the rest search for a rewritten old text. run_pass picks one
 * from kPassTable by name and builds its input.
 */
#include "semantic_edit/passes.hpp"

#include <algorithm>

#include "edit_diagnostics.hpp"
#include "semantic_edit/matching_view.hpp"
#include "semantic_edit/similarity.hpp"
#include "semantic_edit/text.hpp"

namespace qel::edit {
namespace {

using Proposal = std::optional<std::string>;

bool contains(std::string_view text, std::string_view part) {
  return find_text(text, part) != std::string_view::npos;
}

// Compares a line's collapsed form with an already collapsed text without
// building the collapsed line.
bool collapses_to(std::string_view line, std::string_view collapsed) {
  // `out` is how much of `collapsed` has been matched. A gap counts as one space only once a
  // further character follows it, and gaps before the first character are ignored, so white space
  // at either end has no effect. For "  a \t b " against "a b", a matches at 0, the gap at 1 and b
  // at 2, and `out` ends at 3, the full length.
  std::size_t out = 0;
  bool in_gap = false;
  bool any = false;
  for (std::size_t pos = 0; pos < line.size();) {
    const std::size_t start = pos;
    if (is_white_space(next_char(line, pos))) {
      in_gap = true;
      continue;
    }
    if (in_gap && any) {
      if (out >= collapsed.size() || collapsed[out] != ' ') return false;
      ++out;
    }
    in_gap = false;
    any = true;
    const std::string_view piece = line.substr(start, pos - start);
    // `out` never passes the end of `collapsed`, so substr is valid; a piece that runs beyond the
    // end is compared with a shorter one and fails.
    if (collapsed.substr(out, piece.size()) != piece) return false;
    out += piece.size();
  }
  return out == collapsed.size();
}

// The first b at which `pattern` (already trimmed) meets the trimmed lines.
std::optional<std::size_t> first_trimmed_run(const PassInput& in,
                                             const std::vector<std::string_view>& pattern) {
  const std::size_t m = in.lines.size();
  const std::size_t n = pattern.size();
  for (std::size_t b = 0; b + n <= m; ++b) {
    std::size_t k = 0;
    while (k < n && in.trimmed_lines[b + k] == pattern[k]) ++k;
    if (k == n) return b;
  }
  return std::nullopt;
}

// For every line index, the first line at or after it that satisfies
// `accept` (the line count when none does), so a start line whose window
// holds no such line is passed over without scanning the window.
template <class Accept>
std::vector<std::size_t> next_accepted(const std::vector<std::string_view>& lines, Accept accept) {
  // The extra last slot holds the line count. It gives the backward fill its starting value and
  // lets context_aware look up i + 1 when i is the last line.
  std::vector<std::size_t> next(lines.size() + 1, lines.size());
  for (std::size_t k = lines.size(); k-- > 0;) next[k] = accept(lines[k]) ? k : next[k + 1];
  return next;
}

std::vector<std::string_view> trimmed_all(const std::vector<std::string_view>& lines) {
  std::vector<std::string_view> out;
  out.reserve(lines.size());
  for (const std::string_view line : lines) out.push_back(trim(line));
  return out;
}

// The verbatim case. escape_normalized, trimmed_boundary and unicode_normalized can give up early
// when their rewriting changes nothing, because the search would then repeat this one.
Proposal simple(const PassInput& in) {
  if (contains(in.file, in.old_text)) return std::string(in.old_text);
  return std::nullopt;
}

Proposal line_trimmed(const PassInput& in) {
  const auto pattern = trimmed_all(in.old_lines);
  // An old text of blank lines alone would match the first blank stretch of the file, so it gets
  // no proposal.
  if (std::all_of(pattern.begin(), pattern.end(), [](std::string_view p) { return p.empty(); })) {
    return std::nullopt;
  }
  const auto b = first_trimmed_run(in, pattern);
  if (!b) return std::nullopt;
  // The proposal is joined from the untrimmed file lines, so it carries the file's indentation and
  // not that of the old text.
  return join_lines(in.lines, *b, *b + pattern.size() - 1);
}

// Takes the first and last old lines as anchors that must match after trimming, and ranks the
// blocks between such anchors by how similar their middle is to the old middle. Fewer than three
// lines leave no middle to compare.
Proposal block_anchor(const PassInput& in) {
  const std::size_t n = in.old_lines.size();
  const std::size_t m = in.lines.size();
  if (n < 3) return std::nullopt;
  const std::string_view first = trim(in.old_lines.front());
  const std::string_view last = trim(in.old_lines.back());
  std::string middle;
  for (std::size_t k = 1; k + 1 < n; ++k) {
    if (k > 1) middle.push_back('\n');
    middle.append(trim(in.old_lines[k]));
  }
  const LcsPattern pattern(middle);
  const auto next_last =
      next_accepted(in.trimmed_lines, [&](std::string_view line) { return line == last; });
  std::size_t recorded = 0;
  double best_score = 0.0;
  std::size_t best_i = 0;
  std::size_t best_j = 0;
  std::uint64_t work = 0;
  for (std::size_t i = 0; i < m && work < kScoringWorkLimit; ++i) {
    if (in.trimmed_lines[i] != first) continue;
    // A block has at least as many lines as the old text and at most twice as many. With n = 4 and
    // i = 10, j runs from 13 to 17. The next line drops starts with no closing anchor in that
    // range, and its first test keeps the index within the file.
    const std::size_t limit = std::min(m, i + 2 * n);
    if (i + n - 1 >= m || next_last[i + n - 1] >= limit) continue;
    // The scan holds lines i + 1 .. j - 1, trimmed and joined, for each j.
    LcsScan scan(pattern);
    for (std::size_t j = i + 1; j < limit; ++j) {
      if (j >= i + n - 1 && in.trimmed_lines[j] == last) {
        // The score is taken before line j is pushed, so the closing anchor does not count towards
        // the middle. A later block must score strictly higher, so the earliest wins a tie.
        const double score = scan.score();
        if (recorded == 0 || score > best_score) {
          best_score = score;
          best_i = i;
          best_j = j;
        }
        ++recorded;
      }
      // The separator goes only between middle lines, which gives the scan the same shape as
      // `middle`.
      if (j > i + 1) scan.push(U'\n');
      scan.push(in.trimmed_lines[j]);
    }
    // The limit is tested only between starts, so a scan that has begun is finished. When it is
    // reached, the best block found so far still stands.
    work += scan.work();
  }
  if (recorded == 0) return std::nullopt;
  // A single candidate is accepted however little its middle resembles the old one, since the
  // anchors alone decide it. With several, the best must reach 0.3.
  const double threshold = recorded == 1 ? 0.0 : 0.3;
  if (best_score < threshold) return std::nullopt;
  return join_lines(in.lines, best_i, best_j);
}

// Goes further than line_trimmed in that runs of white space inside a line also compare as one
// space. The number of lines must still agree, and the first matching window is returned.
Proposal whitespace_normalized(const PassInput& in) {
  std::vector<std::string> target;
  target.reserve(in.old_lines.size());
  for (const std::string_view line : in.old_lines) target.push_back(collapse_line(line));
  const std::size_t n = target.size();
  const std::size_t m = in.lines.size();
  for (std::size_t b = 0; b + n <= m; ++b) {
    std::size_t k = 0;
    while (k < n && collapses_to(in.lines[b + k], target[k])) ++k;
    if (k == n) return join_lines(in.lines, b, b + n - 1);
  }
  return std::nullopt;
}

// Compares only the non-blank lines, in order, so blank lines may be added or missing on either
// side. A non-blank file line that differs ends the attempt at this start.
Proposal indentation_flexible(const PassInput& in) {
  std::vector<std::string_view> items;
  for (const std::string_view line : in.old_lines) {
    const std::string_view trimmed = trim(line);
    if (!trimmed.empty()) items.push_back(trimmed);
  }
  const std::size_t s = items.size();
  const std::size_t m = in.lines.size();
  if (s == 0) return std::nullopt;
  for (std::size_t b = 0; b < m; ++b) {
    if (in.trimmed_lines[b] != items[0]) continue;
    // Limits how far blank lines may stretch the match. Two items must fit into six file lines, so
    // up to four blank lines can stand between them.
    const std::size_t limit = std::min(m, b + 3 * s);
    std::size_t matched = 0;
    std::size_t line = b;
    std::size_t last_matched = b;
    while (matched < s && line < limit) {
      const std::string_view current = in.trimmed_lines[line];
      if (!current.empty()) {
        if (current != items[matched]) break;
        last_matched = line;
        ++matched;
      }
      ++line;
    }
    // Ending at `last_matched` leaves blank lines after the last item out of the proposal.
    if (matched == s) return join_lines(in.lines, b, last_matched);
  }
  return std::nullopt;
}

// Tries the old text with its written escapes turned into the characters they name. The proposal
// is the unescaped text, returned only if the file contains it.
Proposal escape_normalized(const PassInput& in) {
  const std::string text = unescape_written_escapes(in.old_text);
  if (text == in.old_text || !contains(in.file, text)) return std::nullopt;
  return text;
}

// First looks for the old text without its outer white space. If that fails, it settles for a line
// that contains the first old line and a later one that contains the last, without comparing
// anything between them.
Proposal trimmed_boundary(const PassInput& in) {
  const std::string_view t = trim(in.old_text);
  if (t == in.old_text) return std::nullopt;
  if (contains(in.file, t)) return std::string(t);
  const std::size_t n = in.old_lines.size();
  const std::size_t m = in.lines.size();
  const std::string_view first = trim(in.old_lines.front());
  const std::string_view last = trim(in.old_lines.back());
  // A blank first or last line singles out no place in the file, so it cannot serve as an anchor.
  if (first.empty() || last.empty()) return std::nullopt;
  for (std::size_t i = 0; i < m; ++i) {
    if (!contains(in.lines[i], first)) continue;
    // The span may be up to two lines longer than the old text. With n = 3 and i = 5, j runs from
    // 6 to 9, and the first hit is returned.
    const std::size_t limit = std::min(m, i + n + 2);
    for (std::size_t j = i + 1; j < limit; ++j) {
      if (contains(in.lines[j], last)) return join_lines(in.lines, i, j);
    }
  }
  return std::nullopt;
}

// Anchors on the first and last non-blank old lines, which need only be contained in the file
// lines, and keeps the span most similar to the trimmed old text. In contrast to block_anchor, the
// anchor lines are scored as well, and even a lone candidate must score above 0.5.
Proposal context_aware(const PassInput& in) {
  const std::size_t n = in.old_lines.size();
  const std::size_t m = in.lines.size();
  if (n < 2) return std::nullopt;
  std::string_view first;
  std::string_view last;
  for (const std::string_view line : in.old_lines) {
    const std::string_view trimmed = trim(line);
    if (trimmed.empty()) continue;
    if (first.empty()) first = trimmed;
    last = trimmed;
  }
  if (first.empty()) return std::nullopt;
  const std::string_view target = trim(in.old_text);
  const LcsPattern pattern(target);
  const auto next_last =
      next_accepted(in.trimmed_lines, [&](std::string_view line) { return contains(line, last); });
  bool kept = false;
  double best_score = 0.0;
  std::size_t best_i = 0;
  std::size_t best_j = 0;
  std::uint64_t work = 0;
  for (std::size_t i = 0; i < m && work < kScoringWorkLimit; ++i) {
    if (!contains(in.trimmed_lines[i], first)) continue;
    const std::size_t limit = std::min(m, i + 2 * n);
    // Only the nearest closing line after i is considered, so each start gives at most one span.
    const std::size_t j = next_last[i + 1];
    if (j >= limit) continue;
    // The span's trimmed text: both end lines hold non-blank text, so only
    // the start of line i and the end of line j lose their white space.
    const std::string_view head = in.lines[i].substr(
        static_cast<std::size_t>(in.trimmed_lines[i].data() - in.lines[i].data()));
    const std::string_view tail = in.lines[j].substr(
        0, static_cast<std::size_t>(in.trimmed_lines[j].data() - in.lines[j].data()) +
               in.trimmed_lines[j].size());
    std::size_t length = text::scalar_count(head) + text::scalar_count(tail) + (j - i);
    for (std::size_t k = i + 1; k < j; ++k) length += text::scalar_count(in.lines[k]);
    const double floor = kept ? best_score : 0.5;
    // A span whose best possible score cannot exceed the floor is dropped before the costly scan
    // and adds nothing to `work`. The floor is 0.5 until a span is kept and the best score after
    // that.
    if (similarity_bound(length, pattern.length()) <= floor) continue;
    LcsScan scan(pattern);
    scan.push(head);
    for (std::size_t k = i + 1; k < j; ++k) {
      scan.push(U'\n');
      // Middle lines go in untrimmed, because the target is trimmed only at its two ends.
      scan.push(in.lines[k]);
    }
    scan.push(U'\n');
    scan.push(tail);
    work += scan.work();
    const double score = scan.score();
    if (score > floor) {
      kept = true;
      best_score = score;
      best_i = i;
      best_j = j;
    }
  }
  if (!kept) return std::nullopt;
  return join_lines(in.lines, best_i, best_j);
}

// Differs from line_trimmed by trimming the whole old text before splitting it, so blank lines at
// its start or end need no counterpart in the file. Despite several possible matches, the first
// run is the one returned.
Proposal multi_occurrence(const PassInput& in) {
  const std::string_view t = trim(in.old_text);
  if (t.empty()) return std::nullopt;
  const auto pattern = trimmed_all(split_lines(t));
  if (in.lines.size() < pattern.size()) return std::nullopt;
  const auto b = first_trimmed_run(in, pattern);
  if (!b) return std::nullopt;
  return join_lines(in.lines, *b, *b + pattern.size() - 1);
}

Proposal unicode_normalized(const PassInput& in) {
  const std::string needle = normalize_text(in.old_text);
  // With an ASCII file and an unchanged needle, normalising affects neither side, so the search
  // could only repeat the verbatim one.
  if (needle == in.old_text && in.file_ascii) return std::nullopt;
  // The file's own bytes are its normalised text when it is ASCII.
  if (in.file_ascii) {
    const std::size_t at = in.file.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    return std::string(in.file.substr(at, needle.size()));
  }
  std::string normalized;
  normalized.reserve(in.file.size());
  for (std::size_t pos = 0; pos < in.file.size();) {
    // The file is normalised one character at a time so that the second walk below can repeat the
    // same steps and add up the same widths.
    normalized.append(normalize_char(next_char(in.file, pos)));
  }
  const std::size_t at = normalized.find(needle);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t stop = at + needle.size();
  // Walk again to the file characters whose expansions hold the match's
  // first byte and the byte after it.
  std::size_t start_offset = in.file.size();
  // Stays at the file's end when the match reaches the end of the normalised text, because no
  // character then holds the byte at `stop`.
  std::size_t end_offset = in.file.size();
  bool have_start = false;
  std::size_t produced = 0;
  for (std::size_t pos = 0; pos < in.file.size();) {
    const std::size_t offset = pos;
    const std::size_t width = normalize_char(next_char(in.file, pos)).size();
    const std::size_t next = produced + width;
    // `produced` and `next` bound this character's bytes in the normalised text. For the file "x—y
    // z" and the needle "x-y", `at` is 0 and `stop` is 3. The dash takes three bytes in the file
    // but one here, so the space that holds byte 3 sits at file offset 5, and the proposal is
    // bytes 0 to 4 with the original dash.
    if (!have_start && at < next) {
      start_offset = offset;
      have_start = true;
    }
    if (stop < next) {
      end_offset = offset;
      break;
    }
    produced = next;
  }
  // A match of f alone against the ligature U+FB01 puts both offsets on that one character,
  // leaving no text to propose.
  if (end_offset <= start_offset) return std::nullopt;
  return std::string(in.file.substr(start_offset, end_offset - start_offset));
}

}  // namespace

// The lines are views into `file` and `old_text`, so both must outlive the result.
// trimmed_lines[k] points into lines[k], and context_aware subtracts their data pointers to find
// the indentation.
PassInput make_pass_input(std::string_view file, std::string_view old_text) {
  PassInput in;
  in.file = file;
  in.old_text = old_text;
  in.lines = split_lines(file);
  in.trimmed_lines = trimmed_all(in.lines);
  in.old_lines = split_lines(old_text);
  in.file_ascii = is_ascii(file);
  return in;
}

// The names are the keys that run_pass compares. The count is part of the array's type, so adding
// a pass means changing it as well.
const std::array<SemanticPass, 10> kPassTable = {{
    {"simple", simple},
    {"line_trimmed", line_trimmed},
    {"block_anchor", block_anchor},
    {"whitespace_normalized", whitespace_normalized},
    {"indentation_flexible", indentation_flexible},
    {"escape_normalized", escape_normalized},
    {"trimmed_boundary", trimmed_boundary},
    {"context_aware", context_aware},
    {"multi_occurrence", multi_occurrence},
    {"unicode_normalized", unicode_normalized},
}};

// An unknown name gives the same empty result as a pass without a proposal. The temporary input
// may end with the call because a proposal is an owned string.
std::optional<std::string> run_pass(std::string_view name, std::string_view file,
                                    std::string_view old_text) {
  for (const SemanticPass& pass : kPassTable) {
    if (name == pass.name) return pass.function(make_pass_input(file, old_text));
  }
  return std::nullopt;
}

}  // namespace qel::edit
