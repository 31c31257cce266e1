#pragma once
// The line diff of two texts and its two renderings: the numbered listing
// a model reads and a unified diff in the form GNU `diff -u` writes. One
// script is computed per pair of texts and both renderings read it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::edit {

// The context of both renderings, and of the report's differing lines.
inline constexpr std::size_t kEditDiffContext = 4;

enum class LineOpKind { Equal, Delete, Insert, Replace };

// Half-open, zero-based line ranges of both texts.
struct LineOp {
  LineOpKind kind;
  std::size_t old_start;
  std::size_t old_end;
  std::size_t new_start;
  std::size_t new_end;
};

// The lines of one text by their start offsets. A line keeps its "\n" (the
// last may lack one) and an empty text has none; a piece is a line without
// its "\n", and a text ending in "\n" has one more, empty, piece.
class TextLines {
 public:
  explicit TextLines(std::string_view text);
  std::size_t line_count() const { return line_count_; }
  std::size_t piece_count() const { return starts_.size(); }
  std::string_view line(std::size_t k) const;
  std::string_view piece(std::size_t k) const;

 private:
  std::string_view text_;
  std::vector<std::size_t> starts_;
  std::size_t line_count_ = 0;
};

// Myers line diff with the change placement GNU diff uses, as operations in
// text order; a delete touching an insert is one replace. The script is
// minimal unless a search runs past GNU diff's work bound (about the square
// root of the size, at least 4096 steps); it then takes the best alignment
// found so far, as GNU diff does, so the script stays valid and its cost
// near linear.
// `context` is the number of unchanged lines the renderings show around a
// change; as in GNU diff, that many lines of the common ends take part in
// the comparison. Both texts must outlive the script.
class DiffScript {
 public:
  DiffScript(std::string_view old_text, std::string_view new_text, std::size_t context);
  const std::vector<LineOp>& ops() const { return ops_; }
  const TextLines& old_lines() const { return old_lines_; }
  const TextLines& new_lines() const { return new_lines_; }
  std::size_t context() const { return context_; }
  bool has_changes() const;

 private:
  TextLines old_lines_;
  TextLines new_lines_;
  std::size_t context_;
  std::vector<LineOp> ops_;
};

struct DiffDetail {
  std::string diff;
  std::optional<uint64_t> first_changed_line;
};

DiffDetail render_diff_detail(const DiffScript& script);

// Unified diff with "--- old_name" / "+++ new_name" headers; empty when the
// texts are equal.
std::string unified_patch(const DiffScript& script, std::string_view old_name,
                          std::string_view new_name);

}  // namespace qel::edit
