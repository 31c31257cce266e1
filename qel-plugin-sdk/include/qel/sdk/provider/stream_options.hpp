#pragma once
// The reader of a provider request's "options" value. Each key is read on
// its own; a value of the wrong shape leaves its field unset, so reading
// never fails.
#include "qel/ai/stream_options.hpp"
#include "qel/json/value.hpp"

namespace qel::sdk::provider {

// Every optional field unset, cacheRetention short, a fresh token.
ai::StreamOptions default_stream_options();

ai::StreamOptions parse_stream_options(const json::Value& options);

}  // namespace qel::sdk::provider
