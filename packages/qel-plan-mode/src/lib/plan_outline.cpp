// The progress outline of a saved plan: its numbered steps, those ticked or
// marked [DONE:n] counted as done, the first twelve listed.
#include <charconv>
#include <optional>
#include <set>
#include <vector>

#include "plan_tools.hpp"
#include "qel/text/white_space.hpp"

namespace qel::plan {

namespace {

// The number is the one written in the plan, not a position; it ties a step to its markers and to
// repeats of itself.
struct PlanStep {
  uint64_t number = 0;
  std::string text;
  bool done = false;
};

// Accepts digits with white space around them and one leading plus, so " +3 " gives 3. An empty
// text, "-1", "3a" or a number too large for 64 bits gives nothing.
std::optional<uint64_t> read_number(std::string_view text) {
  text = text::trim_unicode_whitespace(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The lines are views into the plan, so its text must outlive them. A final newline adds no empty
// line: "a\n" gives just "a".
std::vector<std::string_view> trimmed_lines(std::string_view plan) {
  std::vector<std::string_view> lines;
  while (!plan.empty()) {
    const std::size_t end = plan.find('\n');
    std::string_view line = plan.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(text::trim_unicode_whitespace(line));
    if (end == std::string_view::npos) break;
    plan.remove_prefix(end + 1);
  }
  return lines;
}

constexpr std::string_view kMarker = "[DONE:";

}  // namespace

// Markers are gathered in a first pass, so a marker counts whether it stands before or after its
// step.
std::string render_plan_outline(std::string_view plan) {
  const std::vector<std::string_view> lines = trimmed_lines(plan);
  std::set<uint64_t> done_numbers;
  for (std::string_view line : lines) {
    // Six characters of marker and one bracket make 7. "[DONE:3]" has 8 and leaves "3"; "[DONE:]"
    // leaves an empty text, which read_number refuses.
    if (line.size() >= 7 && line.starts_with(kMarker) && line.ends_with("]")) {
      if (auto number = read_number(line.substr(6, line.size() - 7))) done_numbers.insert(*number);
    }
  }
  std::vector<PlanStep> steps;
  for (std::string_view line : lines) {
    if (line.starts_with(kMarker)) continue;
    bool ticked = false;
    std::string_view rest = line;
    if (line.starts_with("- [x] ") || line.starts_with("- [X] ")) {
      ticked = true;
      rest = line.substr(6);
    } else if (line.starts_with("- [ ] ")) {
      rest = line.substr(6);
    }
    // Only the first dot separates number and text, so "2. Edit a.cpp" keeps its file name whole.
    // Prose such as "See a.cpp" drops out because "See a" is no number.
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) continue;
    auto number = read_number(rest.substr(0, dot));
    if (!number) continue;
    const std::string_view text = text::trim_unicode_whitespace(rest.substr(dot + 1));
    if (text.empty()) continue;
    const bool done = ticked || done_numbers.count(*number) != 0;
    bool merged = false;
    // A repeated number keeps the place and text of its first line, and is done if either line
    // was.
    for (PlanStep& step : steps) {
      if (step.number == *number) {
        step.done = step.done || done;
        merged = true;
        break;
      }
    }
    if (!merged) steps.push_back({*number, std::string(text), done});
  }
  if (steps.empty()) return "(Plan saved; use `/plan show` to view the full plan.)";
  // The count covers all steps, also those past the twelve listed: with 15 steps the total still
  // reads 15.
  std::size_t done_count = 0;
  for (const PlanStep& step : steps) done_count += step.done ? 1 : 0;
  std::string outline =
      "Progress: " + std::to_string(done_count) + "/" + std::to_string(steps.size()) + " complete";
  for (std::size_t i = 0; i < steps.size() && i < 12; ++i) {
    outline += "\n- ";
    outline += steps[i].done ? "\xE2\x9C\x93" : "\xE2\x97\x8B";
    outline += " " + std::to_string(steps[i].number) + ". " + steps[i].text;
  }
  if (steps.size() > 12) outline += "\n... (use `/plan show` to view the remaining steps)";
  return outline;
}

}  // namespace qel::plan
