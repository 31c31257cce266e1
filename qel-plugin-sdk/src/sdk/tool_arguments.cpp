#include "qel/sdk/tool_arguments.hpp"

#include "qel/sdk/boundary.hpp"

namespace qel::sdk {

json::Value take_tool_arguments(const abi::HostStr* arguments_json, abi::QelFreeFn free_arguments) {
  std::string text = string_from_host(arguments_json);
  // The host's buffer goes back before any work on the copy.
  release_host_buffer(arguments_json->ptr, arguments_json->len, free_arguments);
  auto parsed = json::parse(text);
  if (!parsed) return json::Value(nullptr);
  return std::move(parsed).value();
}

}  // namespace qel::sdk
