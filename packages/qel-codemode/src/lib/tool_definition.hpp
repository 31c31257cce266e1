#pragma once
// The codemode tool as the model sees it: its description and parameters.
#include <string>
#include <string_view>

namespace qel::codemode {

std::string_view codemode_description();
// The parameters schema as compact JSON.
std::string codemode_parameters();

}  // namespace qel::codemode
