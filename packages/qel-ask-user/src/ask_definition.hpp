#pragma once
// The ask_user tool's description and argument schema.
#include <string>

namespace qel::ask {

extern const char* const kAskUserDescription;
// The schema as compact JSON text.
std::string ask_user_schema();

}  // namespace qel::ask
