/*
 * Proposes regions of a file that resemble an oldText. The passes run first, and each proposal is
 * located in the file, widened to whole lines and dropped if its line range is already taken. Only
 * when none survives does the closest-window search run. Both routes end in order_candidates,
 * which ranks and trims the list.
 */
#include "semantic_edit/candidates.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "edit_file.hpp"
#include "semantic_edit/closest.hpp"
#include "semantic_edit/passes.hpp"
#include "semantic_edit/similarity.hpp"
#include "semantic_edit/text.hpp"

namespace qel::edit {
namespace {

constexpr std::size_t kClosestMaxStarts = 50;
constexpr std::size_t kMaxCandidates = 3;

std::vector<PassResult> run_passes_on(std::string_view file, std::string_view old) {
  const PassInput input = make_pass_input(file, old);
  std::vector<PassResult> results;
  for (const SemanticPass& pass : kPassTable) {
    std::optional<std::string> text = pass.function(input);
    // A pass may propose text that is not in the file word for word; such text has no position, so
    // it is dropped.
    if (!text || text->empty() || file.find(*text) == std::string_view::npos) continue;
    const bool seen = std::any_of(results.begin(), results.end(),
                                  [&](const PassResult& kept) { return kept.text == *text; });
    if (!seen) results.push_back({pass.name, std::move(*text)});
  }
  return results;
}

}  // namespace

std::vector<PassResult> run_passes(std::string_view file_text, std::string_view old_text) {
  // The normalized copies live until the call returns, and the results own their strings.
  return run_passes_on(normalize_newlines(file_text), normalize_newlines(old_text));
}

std::vector<EditCandidate> collect_candidates(std::string_view file_text,
                                              std::string_view old_text) {
  const std::string file = normalize_newlines(file_text);
  const std::string old = normalize_newlines(old_text);
  std::vector<EditCandidate> candidates;
  if (trim(old).empty()) return candidates;
  const std::size_t n = count_line_feeds(old) + 1;
  // Bounds how far a proposal may outgrow oldText: for 2 lines the limit is 9.
  const std::size_t line_limit = 3 * n + 3;
  const std::vector<std::string_view> lines = split_lines(file);

  for (PassResult& result : run_passes_on(file, old)) {
    if (count_line_feeds(result.text) + 1 > line_limit) continue;
    const std::size_t at = file.find(result.text);
    if (at == std::string::npos) continue;
    const std::uint64_t start = 1 + count_line_feeds(std::string_view(file).substr(0, at));
    std::size_t feeds = count_line_feeds(result.text);
    if (result.text.back() == '\n') --feeds;
    const std::uint64_t end = start + feeds;
    const bool placed = std::any_of(candidates.begin(), candidates.end(), [&](const auto& c) {
      return c.start_line == start && c.end_line == end;
    });
    if (placed) continue;
    // The text is rebuilt from the file's lines, since a proposal may begin or end inside a line.
    candidates.push_back({join_lines(lines, start - 1, end - 1), result.pass, start, end});
  }
  if (candidates.empty()) {
    if (auto fallback = closest(file, old, kClosestMaxStarts)) candidates.push_back(*fallback);
  }

  return order_candidates(std::move(candidates), old);
}

std::vector<EditCandidate> order_candidates(std::vector<EditCandidate> candidates,
                                            std::string_view old_text) {
  const auto n = static_cast<std::int64_t>(count_line_feeds(old_text) + 1);
  struct Ranked {
    std::size_t distance;
    double score;
    EditCandidate candidate;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(candidates.size());
  for (EditCandidate& candidate : candidates) {
    const auto span = static_cast<std::int64_t>(candidate.end_line - candidate.start_line + 1);
    // Too short and too long count alike: for n = 3, spans of 2 and 4 lines are both at distance
    // 1, and similarity decides between them.
    const auto distance = static_cast<std::size_t>(std::llabs(span - n));
    const double score = similarity(old_text, candidate.text);
    ranked.push_back({distance, score, std::move(candidate)});
  }
  // Full ties keep their incoming order, which for proposals is the order of the passes.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.distance != b.distance) return a.distance < b.distance;
    return a.score > b.score;
  });
  candidates.clear();
  for (std::size_t k = 0; k < ranked.size() && k < kMaxCandidates; ++k) {
    candidates.push_back(std::move(ranked[k].candidate));
  }
  return candidates;
}

}  // namespace qel::edit
