/*
 * Builds tool definitions from lifetime copies of their texts and registers them with the host,
 * together with the tool's callbacks and free_result.
 */
#include "qel/sdk/tool_def.hpp"

#include <memory>

#include "lifetime_text.hpp"
#include "qel/sdk/boundary.hpp"

namespace qel::sdk {

abi::ToolDef make_tool_def(std::string_view name, std::string_view description,
                           std::string_view parameters_schema) {
  return abi::ToolDef{detail::lifetime_text(name), detail::lifetime_text(description),
                      detail::lifetime_text(parameters_schema)};
}

uint32_t register_tool(const abi::ToolHostTable* table, std::string_view name,
                       std::string_view description, std::string_view parameters_schema,
                       abi::QelToolStartFn start, abi::QelToolPollFn poll,
                       abi::QelToolCancelFn cancel, abi::QelToolReleaseFn release) {
  // Answered before any copy is made, since the copies are never released.
  if (table->register_tool == nullptr) return abi::kRegisterRefused;
  // The ToolDef itself is freed on return; only the texts it points to live on.
  auto holder = std::make_unique<abi::ToolDef>(make_tool_def(name, description, parameters_schema));
  return table->register_tool(holder.get(), start, poll, cancel, release, free_result);
}

}  // namespace qel::sdk
