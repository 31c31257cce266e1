#pragma once
// What a caller keeps of a rejected response's body for its error text: its
// head says why, and a server that sends more must not grow the host
// without end.
#include <cstddef>
#include <string>
#include <string_view>

namespace qel::http {

// Appends what of `piece` fits under `bound` bytes to `kept`. False once the
// bound is reached: the body is cut there, before a character the bound
// would split, and the rest is not worth reading.
bool keep_error_body_piece(std::string& kept, std::string_view piece, std::size_t bound);

}  // namespace qel::http
