#include "edit_diff.hpp"

#include <algorithm>

namespace qel::edit {
namespace {

std::vector<std::string_view> split_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
}

size_t digits(size_t value) {
  size_t count = 1;
  while (value >= 10) value /= 10, ++count;
  return count;
}

bool is_change(const LineOp& op) {
  return op.kind != LineOpKind::Equal;
}

class DetailRows {
 public:
  DetailRows(const std::vector<std::string_view>& old_pieces,
             const std::vector<std::string_view>& new_pieces, size_t width)
      : old_pieces_(old_pieces), new_pieces_(new_pieces), width_(width) {}

  void context(size_t old_index) { row(' ', old_line_, old_pieces_[old_index]), step(1); }
  void removed(size_t old_index) { row('-', old_line_++, old_pieces_[old_index]); }
  void added(size_t new_index) { row('+', new_line_++, new_pieces_[new_index]); }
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
    if (!first_) text_.push_back('\n');
    first_ = false;
    text_ += row_text;
  }

  const std::vector<std::string_view>& old_pieces_;
  const std::vector<std::string_view>& new_pieces_;
  size_t width_;
  size_t old_line_ = 1;
  size_t new_line_ = 1;
  bool first_ = true;
  std::string text_;
};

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
  if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

}  // namespace

DiffDetail render_diff_detail(std::string_view old_text, std::string_view new_text,
                              size_t context) {
  const auto ops = diff_lines(old_text, new_text);
  const auto old_pieces = split_pieces(old_text);
  const auto new_pieces = split_pieces(new_text);
  DetailRows rows(old_pieces, new_pieces, digits(std::max(old_pieces.size(), new_pieces.size())));
  DiffDetail detail;
  bool after_change = false;
  for (size_t k = 0; k < ops.size(); ++k) {
    const LineOp& op = ops[k];
    if (is_change(op)) {
      if (!detail.first_changed_line) detail.first_changed_line = rows.new_line();
      for (size_t i = op.old_start; i < op.old_end; ++i) rows.removed(i);
      for (size_t j = op.new_start; j < op.new_end; ++j) rows.added(j);
      after_change = true;
      continue;
    }
    const size_t n = op.old_end - op.old_start;
    const bool last = k + 1 == ops.size();
    if (!last && after_change) {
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

std::string unified_patch(std::string_view old_text, std::string_view new_text, size_t context,
                          std::string_view old_name, std::string_view new_name) {
  const auto ops = diff_lines(old_text, new_text);
  const auto old_lines = split_lines_keep_newline(old_text);
  const auto new_lines = split_lines_keep_newline(new_text);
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
    while (last + 1 < changes.size() &&
           ops[changes[last + 1]].old_start - ops[changes[last]].old_end <= 2 * context) {
      ++last;
    }
    const LineOp& first_op = ops[changes[c]];
    const LineOp& last_op = ops[changes[last]];
    const size_t lead = std::min(context, first_op.old_start);
    const size_t old_start = first_op.old_start - lead;
    const size_t new_start = first_op.new_start - lead;
    const size_t trail = std::min(context, old_lines.size() - last_op.old_end);
    const size_t old_end = last_op.old_end + trail;
    const size_t new_end = last_op.new_end + trail;

    out += "@@ -";
    append_range(out, old_start, old_end);
    out += " +";
    append_range(out, new_start, new_end);
    out += " @@\n";
    for (size_t i = old_start; i < first_op.old_start; ++i)
      append_patch_line(out, ' ', old_lines[i]);
    for (size_t k = changes[c]; k <= changes[last]; ++k) {
      const LineOp& op = ops[k];
      if (op.kind == LineOpKind::Equal) {
        for (size_t i = op.old_start; i < op.old_end; ++i)
          append_patch_line(out, ' ', old_lines[i]);
        continue;
      }
      for (size_t i = op.old_start; i < op.old_end; ++i) append_patch_line(out, '-', old_lines[i]);
      for (size_t j = op.new_start; j < op.new_end; ++j) append_patch_line(out, '+', new_lines[j]);
    }
    for (size_t i = last_op.old_end; i < old_end; ++i) append_patch_line(out, ' ', old_lines[i]);
    c = last + 1;
  }
  return out;
}

}  // namespace qel::edit
