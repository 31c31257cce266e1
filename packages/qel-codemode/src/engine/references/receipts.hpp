#pragma once
// Results the host keeps for the script (result references): registering
// them, reading them in chunks, releasing them, and the natives that read,
// release, select and emit them; plus the log sink of print and console.
#include <optional>
#include <string>

#include "wire/execution_state.hpp"

namespace qel::codemode {

Status register_result_reference(ExecutionState& state, uint64_t token,
                                 const std::string& request_id, const Value& reply);
Result<std::string> read_receipt(ExecutionState& state, uint64_t token, bool want_data);
Status release_receipt(ExecutionState& state, uint64_t token);
// Releases every retained receipt except `keep`, whose reference object
// {"version": 1, "id"} is answered.
std::optional<Value> release_all_receipts(ExecutionState& state, std::optional<uint64_t> keep);

Status native_select_reference(ExecutionState& state, uint64_t token);
Status native_emit_reference(ExecutionState& state, uint64_t token, const std::string& indices);
Status native_log(ExecutionState& state, const std::string& level, const std::string& text);

}  // namespace qel::codemode

namespace qel::codemode {

// At the end of a run whose output refers to retained results: releases the
// receipts no part uses, re-checks the referenced ones when a host exchange
// failed earlier, and answers the "nativeContentParts" array; none when the
// parts cannot be handed over.
std::optional<Value> prepare_reference_parts(ExecutionState& state);

// The JSON of the output parts: inline {"content"} and reference
// {"reference": {"version": 1, "id"}, "indices"}.
Value output_parts_json(const ExecutionState& state, const std::map<uint64_t, std::string>& ids);

}  // namespace qel::codemode
