#pragma once
// Host tools as function declarations whose parameter schemas are rewritten
// into the service's restricted schema dialect.
#include "qel/json/fwd.hpp"
#include "qel/result.hpp"

namespace qel::providers::antigravity {

// {"name", "description"[, "parameters"]}; the error names the member that
// is not a string. With `bounds_as_notes` the numeric bounds become notes in
// the description instead of keywords.
Result<json::Value> tool_to_function_declaration(const json::Value& tool, bool bounds_as_notes);

// The schema in the restricted dialect; never fails, what the dialect cannot
// hold is dropped or described in a note.
json::Value sanitize_schema(const json::Value& schema, bool bounds_as_notes);

}  // namespace qel::providers::antigravity
