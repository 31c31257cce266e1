#pragma once
// The footer line and the footer component kept in step with it through
// runtime action 22 (UiComponent).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qel/sdk/kept_table.hpp"
#include "run_stats.hpp"

namespace qel::stats {

std::string format_count(uint64_t n);
// "—" for an absent, non-finite or negative value.
std::string format_metric(std::optional<double> value, int precision, std::string_view suffix,
                          uint64_t max_width);

// What a render reaches outside the record; tests replace the clock.
struct FooterHost {
  std::optional<sdk::RuntimeLink> link;  // none: the table was never kept
  std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };
};

// Sends what the host needs to show the current line: the register request
// while the footer is not registered, show or hide when the visibility
// differs, the update when its text differs from the last accepted one.
// Runs under the statistics lock, also across the host calls.
void render_monitor(RunStats& stats, const FooterHost& host);

}  // namespace qel::stats
