#pragma once
// Native content: the text and image blocks a script hands straight to its
// tool result, by tools.emit, tools.result or a returned value with
// "content".
#include <optional>
#include <string>
#include <variant>

#include "../execution_state.hpp"

namespace qel::codemode {

// The content array of an array, or of an object's "content"; every block a
// strict text or image block; at most 128 blocks and 1 MiB.
Result<Value> validate_native_content(Value value);

// A returned object with "content": its blocks (the key then holds
// {"promoted": true, "count": n}); none for any other value.
Result<std::optional<Value>> promote_native_content(Value& returned);

bool canonical_base64(const std::string& text);

// Sum of the blocks' compact JSON lengths.
uint64_t encoded_size(const Value& blocks);

// The natives behind emit(json) and select(json, isError); a failure is
// latched and answered as the error to throw.
Status native_emit(ExecutionState& state, const std::string& text);
Status native_select(ExecutionState& state, const std::string& text, bool is_error);

}  // namespace qel::codemode
