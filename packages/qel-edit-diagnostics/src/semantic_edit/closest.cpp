#include "semantic_edit/closest.hpp"

#include <vector>

#include "edit_file.hpp"
#include "semantic_edit/similarity.hpp"
#include "semantic_edit/text.hpp"

namespace qel::edit {
namespace {

// Feeds a window of lines into a scan as its trimmed text: white space
// before the first non-blank character is dropped and white space is held
// back until more text follows, so after every line the scan holds exactly
// the trimmed window.
class TrimmedFeed {
 public:
  explicit TrimmedFeed(LcsScan& scan) : scan_(scan) {}
  void push(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) push(next_char(text, pos));
  }
  void push(char32_t c) {
    if (is_white_space(c)) {
      if (started_) pending_.push_back(c);
      return;
    }
    started_ = true;
    for (const char32_t held : pending_) scan_.push(held);
    pending_.clear();
    scan_.push(c);
  }

 private:
  LcsScan& scan_;
  bool started_ = false;
  std::vector<char32_t> pending_;
};

}  // namespace

std::optional<EditCandidate> closest(std::string_view file_text, std::string_view old_text,
                                     std::size_t max_starts) {
  const std::string file = normalize_newlines(file_text);
  const std::string old = normalize_newlines(old_text);
  const std::string_view t = trim(old);
  if (t.empty()) return std::nullopt;
  const std::size_t n = split_lines(t).size();
  const std::string_view first = trim(split_lines(t).front());
  const std::vector<std::string_view> lines = split_lines(file);

  // The start lines are scored under the same work bound as the windows:
  // long lines against a long first line would otherwise take minutes.
  const LcsPattern first_pattern(first);
  std::vector<std::size_t> starts;
  std::uint64_t start_work = 0;
  for (std::size_t i = 0; i < lines.size() && starts.size() < max_starts; ++i) {
    if (start_work >= kScoringWorkLimit) break;
    const std::string_view line = trim(lines[i]);
    // A line whose length alone keeps it below the threshold is not scored.
    if (similarity_bound(text::scalar_count(line), first_pattern.length()) < 0.3) continue;
    LcsScan scan(first_pattern);
    scan.push(line);
    start_work += scan.work();
    if (scan.score() >= 0.3) starts.push_back(i);
  }
  if (starts.empty()) return std::nullopt;

  const LcsPattern pattern(t);
  bool scored = false;
  double best_score = 0.0;
  std::size_t best_start = 0;
  std::size_t best_end = 0;
  std::uint64_t work = 0;
  for (const std::size_t s : starts) {
    if (work >= kScoringWorkLimit) break;
    LcsScan scan(pattern);
    TrimmedFeed feed(scan);
    for (std::size_t e = s; e < lines.size() && e < s + 2 * n; ++e) {
      if (e > s) feed.push(U'\n');
      feed.push(lines[e]);
      if (e + 1 < s + n) continue;
      const double score = scan.score();
      if (!scored || score > best_score) {
        scored = true;
        best_score = score;
        best_start = s;
        best_end = e;
      }
    }
    work += scan.work();
  }
  if (!scored) return std::nullopt;
  EditCandidate candidate;
  candidate.text = join_lines(lines, best_start, best_end);
  candidate.pass = "closest-candidate";
  candidate.start_line = best_start + 1;
  candidate.end_line = best_end + 1;
  return candidate;
}

}  // namespace qel::edit
