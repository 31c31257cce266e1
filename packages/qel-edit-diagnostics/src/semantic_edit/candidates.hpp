#pragma once
// The closest regions of a file to an oldText that was not found: whole
// lines, at most three, best first.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel::edit {

struct EditCandidate {
  std::string text;  // the file's lines start_line..end_line joined, no final "\n"
  const char* pass = "";
  std::uint64_t start_line = 0;  // 1-based
  std::uint64_t end_line = 0;    // 1-based, inclusive
};

struct PassResult {
  const char* pass;
  std::string text;
};

std::vector<EditCandidate> collect_candidates(std::string_view file_text,
                                              std::string_view old_text);

// Orders candidates by how far their line count is from oldText's (n
// lines), then by similarity to oldText, stably, and keeps the first three.
std::vector<EditCandidate> order_candidates(std::vector<EditCandidate> candidates,
                                            std::string_view old_text);

// The proposals of the ten passes in table order: non-empty, in the file,
// each different from every earlier one.
std::vector<PassResult> run_passes(std::string_view file_text, std::string_view old_text);

}  // namespace qel::edit
