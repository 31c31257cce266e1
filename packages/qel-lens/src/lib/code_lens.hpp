#pragma once
// One code_lens call: a check from a fixed table run as a child process.
#include <string>

#include "qel/json/json.hpp"
#include "qel/result.hpp"

namespace qel::lens {

const char* code_lens_name();
const char* code_lens_description();
const char* code_lens_parameters();

// "check={check} exit={code}\n{output}", or the failure text.
Result<std::string> run_code_lens(const json::Value& arguments);

}  // namespace qel::lens
