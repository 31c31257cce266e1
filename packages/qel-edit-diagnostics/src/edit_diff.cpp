/*
 * Renders a finished line diff as text in two ways, a numbered listing and a unified patch. Both
 * walk the script's operations in text order and fetch line contents from its two line tables by
 * index. The listing grows row by row in a small builder that carries the running line numbers of
 * both texts. The patch first collects the changed operations, then groups neighbours into hunks
 * and works out each hunk's ranges before printing it.
 */
#include "edit_diff.hpp"

#include <algorithm>

namespace qel::edit {
namespace {

// Zero counts as one digit; 9 gives 1 and 10 gives 2.
size_t digits(size_t value) {
  size_t count = 1;
  while (value >= 10) value /= 10, ++count;
  return count;
}

bool is_change(const LineOp& op) {
  return op.kind != LineOpKind::Equal;
}

// Keeps one line counter per text. A context row shows the old text's number and advances both
// counters, a removed row advances the old one and an added row the new one. Lines left out must
// be passed over with step, or every later number is wrong.
class DetailRows {
 public:
  DetailRows(const TextLines& old_lines, const TextLines& new_lines, size_t width)
      : old_lines_(old_lines), new_lines_(new_lines), width_(width) {}

  void context(size_t old_index) { row(' ', old_line_, old_lines_.piece(old_index)), step(1); }
  void removed(size_t old_index) { row('-', old_line_++, old_lines_.piece(old_index)); }
  void added(size_t new_index) { row('+', new_line_++, new_lines_.piece(new_index)); }
  // Leaves the counters alone; the caller accounts for the skipped lines with step.
  void gap() { push(" " + std::string(width_, ' ') + " ..."); }
  void step(size_t lines) { old_line_ += lines, new_line_ += lines; }
  size_t new_line() const { return new_line_; }
  std::string take() && { return std::move(text_); }

 private:
  void row(char sign, size_t number, std::string_view line) {
    std::string digits_text = std::to_string(number);
    std::string out(1, sign);
    if (digits_text.size() < width_) out.append(width_ - digits_text.size(), ' ');
    out += digits_text;
    out += ' ';
    out += line;
    push(out);
  }
  void push(const std::string& row_text) {
    // The break goes before each row except the first, so the listing has no trailing newline.
    if (!first_) text_.push_back('\n');
    first_ = false;
    text_ += row_text;
  }

  const TextLines& old_lines_;
  const TextLines& new_lines_;
  size_t width_;
  size_t old_line_ = 1;
  size_t new_line_ = 1;
  bool first_ = true;
  std::string text_;
};

// Takes a half-open, zero-based range and writes it one-based: 4 to 7 gives "5,3" and 4 to 5 gives
// just "5". An empty range names the line before it, so 4 to 4 gives "4,0".
void append_range(std::string& out, size_t start, size_t end) {
  size_t length = end - start;
  if (length == 1) {
    out += std::to_string(start + 1);
  } else if (length == 0) {
    out += std::to_string(start) + ",0";
  } else {
    out += std::to_string(start + 1) + "," + std::to_string(length);
  }
}

void append_patch_line(std::string& out, char sign, std::string_view line) {
  out.push_back(sign);
  out += line;
  // Only the last line of a text can lack its newline; the marker then keeps the next patch line
  // from running into it.
  if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

}  // namespace

DiffDetail render_diff_detail(const DiffScript& script) {
  const auto& ops = script.ops();
  const size_t context = script.context();
  const TextLines& old_lines = script.old_lines();
  const TextLines& new_lines = script.new_lines();
  // The width comes from the piece count, so nine lines that end in a newline make ten pieces and
  // a two-digit column.
  DetailRows rows(old_lines, new_lines,
                  digits(std::max(old_lines.piece_count(), new_lines.piece_count())));
  DiffDetail detail;
  bool after_change = false;
  for (size_t k = 0; k < ops.size(); ++k) {
    const LineOp& op = ops[k];
    if (is_change(op)) {
      // Read before any row of the change is added, so a pure deletion reports the new text's line
      // number at which the removed lines would have stood.
      if (!detail.first_changed_line) detail.first_changed_line = rows.new_line();
      for (size_t i = op.old_start; i < op.old_end; ++i) rows.removed(i);
      for (size_t j = op.new_start; j < op.new_end; ++j) rows.added(j);
      after_change = true;
      continue;
    }
    const size_t n = op.old_end - op.old_start;
    const bool last = k + 1 == ops.size();
    if (!last && after_change) {
      // With a context of 4, a run of 8 between two changes is shown whole, while a run of 9 shows
      // 4, a gap for the one skipped line, and 4 more.
      if (n <= 2 * context) {
        for (size_t i = op.old_start; i < op.old_end; ++i) rows.context(i);
      } else {
        for (size_t i = 0; i < context; ++i) rows.context(op.old_start + i);
        rows.gap();
        rows.step(n - 2 * context);
        for (size_t i = op.old_end - context; i < op.old_end; ++i) rows.context(i);
      }
    } else if (!last) {
      if (n > context) rows.gap(), rows.step(n - context);
      for (size_t i = op.old_end - std::min(n, context); i < op.old_end; ++i) rows.context(i);
    } else if (after_change) {
      const size_t shown = std::min(n, context);
      for (size_t i = 0; i < shown; ++i) rows.context(op.old_start + i);
      if (n > context) rows.gap();
      rows.step(n - shown);
    } else {
      rows.step(n);
    }
    after_change = false;
  }
  detail.diff = std::move(rows).take();
  return detail;
}

std::string unified_patch(const DiffScript& script, std::string_view old_name,
                          std::string_view new_name) {
  const auto& ops = script.ops();
  const size_t context = script.context();
  const TextLines& old_lines = script.old_lines();
  const TextLines& new_lines = script.new_lines();
  std::vector<size_t> changes;
  for (size_t k = 0; k < ops.size(); ++k) {
    if (is_change(ops[k])) changes.push_back(k);
  }
  if (changes.empty()) return "";

  std::string out = "--- " + std::string(old_name) + "\n+++ " + std::string(new_name) + "\n";
  size_t c = 0;
  while (c < changes.size()) {
    // A hunk takes in every later change whose unchanged gap to the previous
    // one is at most twice the context.
    size_t last = c;
    // With context 4, a change ending at 11 absorbs one starting at 19 (gap 8) but not one at 20
    // (gap 9). Separate hunks therefore never share a context line.
    while (last + 1 < changes.size() &&
           ops[changes[last + 1]].old_start - ops[changes[last]].old_end <= 2 * context) {
      ++last;
    }
    const LineOp& first_op = ops[changes[c]];
    const LineOp& last_op = ops[changes[last]];
    // Lines just before a change are equal in both texts, so one lead fits both starts; the same
    // holds for the trail after the last change.
    const size_t lead = std::min(context, first_op.old_start);
    const size_t old_start = first_op.old_start - lead;
    const size_t new_start = first_op.new_start - lead;
    const size_t trail = std::min(context, old_lines.line_count() - last_op.old_end);
    const size_t old_end = last_op.old_end + trail;
    const size_t new_end = last_op.new_end + trail;

    out += "@@ -";
    append_range(out, old_start, old_end);
    out += " +";
    append_range(out, new_start, new_end);
    out += " @@\n";
    for (size_t i = old_start; i < first_op.old_start; ++i)
      append_patch_line(out, ' ', old_lines.line(i));
    // Walks the equal operations between the grouped changes too, as they belong to the hunk's
    // body and are counted in its ranges.
    for (size_t k = changes[c]; k <= changes[last]; ++k) {
      const LineOp& op = ops[k];
      if (op.kind == LineOpKind::Equal) {
        for (size_t i = op.old_start; i < op.old_end; ++i)
          append_patch_line(out, ' ', old_lines.line(i));
        continue;
      }
      for (size_t i = op.old_start; i < op.old_end; ++i)
        append_patch_line(out, '-', old_lines.line(i));
      for (size_t j = op.new_start; j < op.new_end; ++j)
        append_patch_line(out, '+', new_lines.line(j));
    }
    for (size_t i = last_op.old_end; i < old_end; ++i)
      append_patch_line(out, ' ', old_lines.line(i));
    c = last + 1;
  }
  return out;
}

}  // namespace qel::edit
