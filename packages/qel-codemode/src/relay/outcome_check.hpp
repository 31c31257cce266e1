#pragma once
// The outcome an engine process reports, checked by its worker before any of
// it reaches the host: an object of the execution outcome's keys and types,
// a status with the result and error it allows, native content that the
// content rules accept, and result references that name only results the
// host retains for this run.
#include <set>
#include <string>

#include "host_ledger.hpp"
#include "qel/json/fwd.hpp"
#include "qel/result.hpp"

namespace qel::codemode {

// The result ids the outcome hands over to the host (its result reference
// and reference parts); an error when the outcome is none an honest engine
// sends.
[[nodiscard]] Result<std::set<std::string>> check_outcome(const json::Value& outcome,
                                                          const HostLedger& ledger);

}  // namespace qel::codemode
