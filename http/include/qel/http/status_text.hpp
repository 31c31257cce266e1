#pragma once
// Reason phrases of HTTP status codes, for callers that render a status as
// text. The layer itself never needs one: curl hands over only the code.
#include <string_view>

namespace qel::http {

// The standard reason phrase of `status` ("Not Found" for 404), or an empty
// view for a code that has none (599, 0, a negative number). The view points
// at static storage and stays valid for the life of the program. Callers that
// need a placeholder for an unlisted code put in their own.
std::string_view reason_phrase(int status);

}  // namespace qel::http
