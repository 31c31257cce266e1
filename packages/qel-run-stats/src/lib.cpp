// The deliverable's one export.
#include "plugin.hpp"
#include "qel/sdk/guard.hpp"

QEL_PLUGIN_ENTRY(qel::stats::register_run_stats)
