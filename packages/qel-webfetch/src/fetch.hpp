#pragma once
// One web fetch: the URL checks, the GET with redirects followed here hop
// by hop, the capped body and the report.
#include <chrono>
#include <string>

#include "qel/json/fwd.hpp"
#include "url_check.hpp"

namespace qel::webfetch {

struct FetchSettings {
  Resolver resolver = system_resolver();
  std::chrono::milliseconds timeout{20000};  // the whole exchange, every hop included
};

// The call's result JSON text, for a success and for a failed fetch alike.
std::string run_webfetch(const json::Value& arguments, const FetchSettings& settings = {});

// The fetch of an already checked URL whose direct connections go only to
// `pinned` (the vetted addresses of its name). For the deliverable's own
// use and for tests of the connection guard.
std::string fetch_checked(const CheckedUrl& checked, uint64_t max_chars,
                          const FetchSettings& settings);

}  // namespace qel::webfetch
