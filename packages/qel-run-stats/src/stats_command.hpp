#pragma once
// The /stats command body: switches the footer monitor and redraws.
#include <cstdint>

#include "footer.hpp"
#include "qel/sdk/abi.hpp"

namespace qel::stats {

// The argument's effect and reply text; "on", "off", "toggle" (or empty)
// change `stats.monitor_on`.
const char* apply_stats_argument(RunStats& stats, std::string_view argument);

}  // namespace qel::stats
