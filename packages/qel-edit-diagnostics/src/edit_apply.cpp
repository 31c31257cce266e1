/*
 * Replaces several pieces of one base text in a single pass, with every offset measured in that
 * unchanged base. apply_edits normalizes the edits, records empty and no-op ones, and hands those
 * not skipped by routing to EditResolver, which searches the base or a matching view and returns
 * base spans. The spans are merged into one list sorted by start, on which the overlap check, the
 * splice and the line-range pass depend. Problems gather in one shared error vector, and a single
 * entry stops the call before any text is built.
 */
#include "edit_apply.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "edit_diagnostics.hpp"
#include "edit_file.hpp"
#include "semantic_edit/text.hpp"

namespace qel::edit {
namespace {

// 1 + the line feeds before an offset. The line table is built on the first
// question: most calls ask none.
class LineIndex {
 public:
  explicit LineIndex(std::string_view text) : text_(text) {}
  uint64_t line_of(size_t offset) const {
    if (!starts_) starts_ = line_starts(text_);
    return line_number_at(*starts_, offset);
  }
  // The first and last line a non-empty span touches.
  std::pair<uint64_t, uint64_t> lines_of(size_t start, size_t end) const {
    return {line_of(start), line_of(end > start ? end - 1 : start)};
  }

 private:
  std::string_view text_;
  mutable std::optional<std::vector<size_t>> starts_;
};

struct ResolvedEdit {
  // The text that was found, taken from the view for a view match, so it may differ from the
  // oldText given.
  std::string matched;
  std::vector<ReplacementSpan> spans;
  std::string new_text;
  size_t index = 0;
  uint64_t occurrences = 0;
  bool through_view = false;
};

// One span of one resolved edit, by position in the resolved list.
struct SpanRef {
  size_t resolved;
  size_t span;
  size_t start;
  size_t end;
};

std::vector<SpanRef> sorted_spans(const std::vector<ResolvedEdit>& resolved) {
  std::vector<SpanRef> spans;
  for (size_t r = 0; r < resolved.size(); ++r) {
    for (size_t s = 0; s < resolved[r].spans.size(); ++s) {
      spans.push_back({r, s, resolved[r].spans[s].start, resolved[r].spans[s].end});
    }
  }
  std::stable_sort(spans.begin(), spans.end(),
                   [](const SpanRef& a, const SpanRef& b) { return a.start < b.start; });
  return spans;
}

// Since the spans are sorted by start, comparing neighbours is enough: a span that reaches past
// the start of a later one also reaches past the start of the one right after it.
std::optional<EditError> first_overlap(const std::vector<ResolvedEdit>& resolved,
                                       const std::vector<SpanRef>& spans, const LineIndex& lines,
                                       std::string_view path) {
  for (size_t k = 0; k + 1 < spans.size(); ++k) {
    const SpanRef& current = spans[k];
    const SpanRef& next = spans[k + 1];
    // Spans that merely touch, such as 0-4 and 4-8, are allowed. Neighbours from the same edit are
    // passed over here and left to the order check in assemble.
    if (current.resolved == next.resolved || next.start >= current.end) continue;
    auto [a_first, a_last] = lines.lines_of(current.start, current.end);
    auto [b_first, b_last] = lines.lines_of(next.start, next.end);
    size_t a = resolved[current.resolved].index;
    size_t b = resolved[next.resolved].index;
    // The error is filed under the lower index, while the message names the edit that comes first
    // in the file: edits[2] at 10-20 against edits[0] at 15-30 sorts as 0 but reads edits[2]
    // first.
    return EditError{std::min(a, b),
                     overlap_edit_error(path, {a, a_first, a_last}, {b, b_first, b_last})};
  }
  return std::nullopt;
}

Result<std::string> assemble(std::string_view base, const std::vector<ResolvedEdit>& resolved,
                             const std::vector<SpanRef>& spans) {
  std::string out;
  out.reserve(base.size());
  size_t previous_end = 0;
  for (const SpanRef& ref : spans) {
    // Checked before the subtraction below, because a start under previous_end would wrap the
    // unsigned length. The boundary tests keep a splice from cutting a character in two.
    if (ref.start < previous_end || ref.end < ref.start || ref.end > base.size() ||
        !text::is_scalar_boundary(base, ref.start) || !text::is_scalar_boundary(base, ref.end)) {
      return fail(invalid_spans_error());
    }
    out.append(base.substr(previous_end, ref.start - previous_end));
    out += resolved[ref.resolved].spans[ref.span].replacement;
    previous_end = ref.end;
  }
  out.append(base.substr(previous_end));
  return out;
}

// Whether the assembled text equals the base; outside the spans the two can
// only differ in position, so only the stretch the spans cover is compared.
bool same_text(std::string_view assembled, std::string_view base,
               const std::vector<SpanRef>& spans) {
  if (assembled.size() != base.size()) return false;
  if (spans.empty()) return true;
  const size_t from = spans.front().start;
  size_t to = 0;
  for (const SpanRef& ref : spans) to = std::max(to, ref.end);
  return assembled.substr(from, to - from) == base.substr(from, to - from);
}

using LineRanges = std::vector<std::pair<uint64_t, uint64_t>>;

// Where each resolved edit's replacements lie in the new text.
std::vector<LineRanges> new_text_ranges(std::string_view base,
                                        const std::vector<ResolvedEdit>& resolved,
                                        const std::vector<SpanRef>& spans) {
  std::vector<LineRanges> ranges(resolved.size());
  uint64_t base_line = 1;
  size_t previous_start = 0;
  int64_t shift = 0;
  for (const SpanRef& ref : spans) {
    // Counting resumes at the previous start, not its end, so line feeds inside a replaced span
    // are included here and cancelled through shift.
    base_line += count_line_feeds(base.substr(previous_start, ref.start - previous_start));
    previous_start = ref.start;
    const std::string& replacement = resolved[ref.resolved].spans[ref.span].replacement;
    const auto added = static_cast<int64_t>(count_line_feeds(replacement));
    const auto first = static_cast<uint64_t>(static_cast<int64_t>(base_line) + shift);
    ranges[ref.resolved].emplace_back(first, first + static_cast<uint64_t>(added));
    shift +=
        added - static_cast<int64_t>(count_line_feeds(base.substr(ref.start, ref.end - ref.start)));
  }
  return ranges;
}

// Net opening minus closing count for braces, parentheses and square brackets, in the order kPairs
// uses. It reads raw characters, so brackets in strings and comments count too; "f(a[0]" gives 0,
// 1, 0.
std::array<int64_t, 3> bracket_counts(std::string_view text) {
  std::array<int64_t, 3> counts{};
  for (char c : text) {
    switch (c) {
      case '{':
        ++counts[0];
        break;
      case '}':
        --counts[0];
        break;
      case '(':
        ++counts[1];
        break;
      case ')':
        --counts[1];
        break;
      case '[':
        ++counts[2];
        break;
      case ']':
        --counts[2];
        break;
      default:
        break;
    }
  }
  return counts;
}

void add_brace_warnings(const ResolvedEdit& edit, const LineRanges& ranges,
                        std::vector<std::string>& warnings) {
  static constexpr std::array<std::pair<char, char>, 3> kPairs{
      {{'{', '}'}, {'(', ')'}, {'[', ']'}}};
  const auto before = bracket_counts(edit.matched);
  const auto after = bracket_counts(edit.new_text);
  for (size_t k = 0; k < kPairs.size(); ++k) {
    // The change per match is scaled by the number of matches: dropping one '{' in each of 3
    // places gives (0 - 1) * 3 = -3.
    int64_t delta = (after[k] - before[k]) * static_cast<int64_t>(edit.occurrences);
    if (delta == 0) continue;
    warnings.push_back(brace_balance_warning(edit.index, delta, kPairs[k].first, kPairs[k].second,
                                             brace_location_text(ranges)));
  }
}

// Turns one edit at a time into base spans. A failed edit adds an entry to the caller's error
// vector and yields nullopt, so the caller can go on with the others. It borrows the base, path,
// errors and view, which must outlive it.
class EditResolver {
 public:
  EditResolver(std::string_view base, std::string_view path, std::vector<EditError>& errors)
      : base_(base), path_(path), errors_(errors) {}

  void set_view(const MatchingView* view) { view_ = view; }

  // With through_view set, the view must have been supplied through set_view, because the pointer
  // is dereferenced without a test.
  std::optional<ResolvedEdit> resolve(size_t index, const EditInput& edit, bool through_view) {
    std::string search = edit.old_text;
    std::vector<Occurrence> occurrences;
    if (through_view) {
      FindResult found = find_exact_or_normalized(view_->text(), edit.old_text);
      if (found.found && found.position) {
        // The text found may not equal oldText byte for byte, so the view's own text becomes the
        // needle for finding its other occurrences.
        search = view_->text().substr(*found.position, found.length);
        occurrences = find_all_occurrences(view_->text(), search);
      }
    } else {
      occurrences = find_all_occurrences(base_, edit.old_text);
    }
    if (occurrences.empty()) {
      errors_.push_back({index, explain_failed_edit(path_, index, edit.old_text, base_)});
      return std::nullopt;
    }
    if (occurrences.size() > 1 && !edit.replace_all) {
      auto lines = occurrence_start_lines(occurrences, base_, through_view ? view_ : nullptr);
      errors_.push_back({index, ambiguous_edit_error(path_, index, occurrences.size(), lines)});
      return std::nullopt;
    }
    ResolvedEdit resolved{search, {}, edit.new_text, index, occurrences.size(), through_view};
    if (through_view) {
      resolved.spans = map_view_matches(*view_, occurrences, edit.new_text);
    } else {
      for (const auto& [start, end] : occurrences) {
        resolved.spans.push_back({edit.new_text, start, end});
      }
    }
    // One span that changes is enough. A malformed span counts as a change, which keeps substr in
    // range here and leaves the rejection to assemble. An empty span list counts as no change, so
    // a returned edit has at least one span.
    bool changes_something =
        std::any_of(resolved.spans.begin(), resolved.spans.end(), [&](const ReplacementSpan& span) {
          return span.end < span.start || span.end > base_.size() ||
                 base_.substr(span.start, span.end - span.start) != span.replacement;
        });
    if (!changes_something) {
      errors_.push_back({index, identical_edit_error(path_, index)});
      return std::nullopt;
    }
    return resolved;
  }

 private:
  std::string_view base_;
  std::string_view path_;
  std::vector<EditError>& errors_;
  const MatchingView* view_ = nullptr;
};

}  // namespace

std::vector<Occurrence> find_all_occurrences(std::string_view haystack, std::string_view needle) {
  std::vector<Occurrence> found;
  // Without this the search position would not advance past an empty needle.
  if (needle.empty()) return found;
  // Resumes after the whole match: "aa" in "aaaa" gives 0-2 and 2-4, not 1-3.
  for (size_t at = find_text(haystack, needle); at != std::string_view::npos;
       at = find_text(haystack, needle, at + needle.size())) {
    found.emplace_back(at, at + needle.size());
  }
  return found;
}

std::vector<uint64_t> occurrence_start_lines(const std::vector<Occurrence>& occurrences,
                                             std::string_view base, const MatchingView* view) {
  std::vector<uint64_t> lines;
  lines.reserve(occurrences.size());
  if (view != nullptr) {
    for (const auto& occurrence : occurrences) {
      lines.push_back(1 + view->byte_map(occurrence.first).line_index);
    }
    return lines;
  }
  LineIndex index(base);
  for (const auto& occurrence : occurrences) lines.push_back(index.line_of(occurrence.first));
  return lines;
}

Result<AppliedEdits> apply_edits(std::string_view text, const std::vector<EditInput>& edits,
                                 std::string_view path) {
  std::vector<EditInput> normalized;
  normalized.reserve(edits.size());
  for (const EditInput& edit : edits) {
    normalized.push_back(
        {normalize_newlines(edit.old_text), normalize_newlines(edit.new_text), edit.replace_all});
  }

  std::vector<EditError> errors;
  for (size_t i = 0; i < normalized.size(); ++i) {
    if (normalized[i].old_text.empty()) {
      errors.push_back({i, empty_edit_error(path, i)});
    } else if (normalized[i].old_text == normalized[i].new_text) {
      errors.push_back({i, identical_edit_error(path, i)});
    }
  }

  std::vector<EditRoute> routes;
  routes.reserve(normalized.size());
  for (size_t i = 0; i < normalized.size(); ++i) {
    routes.push_back(classify_edit_for_view(i, normalized[i].old_text, text, errors));
  }
  std::optional<MatchingView> view;
  if (std::find(routes.begin(), routes.end(), EditRoute::View) != routes.end()) {
    view = build_matching_view(text);
  }

  EditResolver resolver(text, path, errors);
  if (view) resolver.set_view(&*view);
  std::vector<ResolvedEdit> resolved;
  for (size_t i = 0; i < normalized.size(); ++i) {
    if (routes[i] == EditRoute::Skipped) continue;
    if (auto edit = resolver.resolve(i, normalized[i], view && routes[i] == EditRoute::View)) {
      resolved.push_back(std::move(*edit));
    }
  }

  const LineIndex lines(text);
  const auto spans = sorted_spans(resolved);
  // Runs even when earlier errors exist, so a clash among the edits that did resolve appears in
  // the same report.
  if (auto overlap = first_overlap(resolved, spans, lines, path)) {
    errors.push_back(std::move(*overlap));
  }
  if (!errors.empty()) return fail(join_edit_errors(std::move(errors)));

  auto assembled = assemble(text, resolved, spans);
  if (!assembled) return std::move(assembled).take_error();
  // Edits that each change something can cancel out: in "ab", replacing "a" with "ab" and "b" with
  // nothing gives "ab" again. No single edit is the cause, so the error is filed under 0.
  if (same_text(*assembled, text, spans)) return fail(identical_edit_error(path, 0));

  AppliedEdits applied;
  applied.new_text = std::move(*assembled);
  for (const ResolvedEdit& edit : resolved) {
    applied.replaced += edit.occurrences;
    if (!edit.through_view) continue;
    // front() is valid because resolve rejects an edit without spans. Taking the first and last
    // span as the extent relies on the edit's spans being in file order.
    auto first = lines.line_of(edit.spans.front().start);
    auto last = lines.lines_of(edit.spans.back().start, edit.spans.back().end).second;
    applied.notes.push_back(view_match_note(edit.index, first, last));
  }
  const auto ranges = new_text_ranges(text, resolved, spans);
  for (size_t r = 0; r < resolved.size(); ++r) {
    add_brace_warnings(resolved[r], ranges[r], applied.warnings);
  }
  return applied;
}

}  // namespace qel::edit
