#pragma once
// The __qel invocation context the host adds to a call's arguments.
#include <cstdint>
#include <optional>
#include <string>

#include "qel/json/json.hpp"

namespace qel::sdk {

// A key of the wrong type reads as absent.
struct InvocationContext {
  std::optional<std::string> session_id;
  std::optional<std::string> cwd;          // non-empty string only
  std::optional<uint64_t> runtime_handle;  // non-zero unsigned only
  std::optional<std::string> runtime_key;  // non-empty string only
};
// Arguments that are not an object, or carry no "__qel" object, give an
// empty context.
InvocationContext invocation_context(const json::Value& arguments);

}  // namespace qel::sdk
