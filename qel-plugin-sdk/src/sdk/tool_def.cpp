// Tool definitions. Their texts live for the rest of the process; they stay
// listed in a holder that is never destroyed, so leak checkers see them as
// still in use rather than lost.
#include "qel/sdk/tool_def.hpp"

#include <memory>
#include <mutex>
#include <vector>

#include "qel/sdk/boundary.hpp"

namespace qel::sdk {

namespace {

struct LifetimeTexts {
  std::mutex lock;
  std::vector<const char*> texts;
};

LifetimeTexts& lifetime_texts() {
  static auto* kept = new LifetimeTexts;
  return *kept;
}

abi::HostStr lifetime_text(std::string_view text) {
  abi::HostStr kept = into_host_string(text);
  if (kept.len != 0) {
    auto& holder = lifetime_texts();
    std::lock_guard guard(holder.lock);
    holder.texts.push_back(kept.ptr);
  }
  return kept;
}

}  // namespace

abi::ToolDef make_tool_def(std::string_view name, std::string_view description,
                           std::string_view parameters_schema) {
  return abi::ToolDef{lifetime_text(name), lifetime_text(description),
                      lifetime_text(parameters_schema)};
}

uint32_t register_tool(const abi::ToolHostTable* table, std::string_view name,
                       std::string_view description, std::string_view parameters_schema,
                       abi::QelToolStartFn start, abi::QelToolPollFn poll,
                       abi::QelToolCancelFn cancel, abi::QelToolReleaseFn release) {
  if (table->register_tool == nullptr) return abi::kRegisterRefused;
  auto holder = std::make_unique<abi::ToolDef>(make_tool_def(name, description, parameters_schema));
  return table->register_tool(holder.get(), start, poll, cancel, release, free_result);
}

}  // namespace qel::sdk
