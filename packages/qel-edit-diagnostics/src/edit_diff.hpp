#pragma once
// The line diff of two texts and its two renderings: the numbered listing
// a model reads and a unified diff in the form GNU `diff -u` writes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::edit {

enum class LineOpKind { Equal, Delete, Insert, Replace };

// Half-open, zero-based line ranges of both texts.
struct LineOp {
  LineOpKind kind;
  size_t old_start;
  size_t old_end;
  size_t new_start;
  size_t new_end;
};

// Lines keep their "\n" (the last may lack it); an empty text has no lines.
std::vector<std::string_view> split_lines_keep_newline(std::string_view text);

// Myers line diff (no time limit) with the change placement GNU diff uses,
// as operations in text order; a delete touching an insert is one replace.
std::vector<LineOp> diff_lines(std::string_view old_text, std::string_view new_text);

struct DiffDetail {
  std::string diff;
  std::optional<uint64_t> first_changed_line;
};

DiffDetail render_diff_detail(std::string_view old_text, std::string_view new_text, size_t context);

// Unified diff with "--- old_name" / "+++ new_name" headers; empty when the
// texts are equal.
std::string unified_patch(std::string_view old_text, std::string_view new_text, size_t context,
                          std::string_view old_name, std::string_view new_name);

}  // namespace qel::edit
