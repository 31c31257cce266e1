// The simple design's start, cancel and release callbacks.
#include "qel/sdk/boundary.hpp"
#include "qel/sdk/guard.hpp"
#include "qel/sdk/tools.hpp"

namespace qel::sdk {

json::Value take_tool_arguments(const HostStr* arguments_json, QelFreeFn free_arguments) {
  std::string text = string_from_host(arguments_json);
  // The host's buffer goes back before any work on the copy.
  release_host_buffer(arguments_json->ptr, arguments_json->len, free_arguments);
  auto parsed = json::parse(text);
  if (!parsed) return json::Value(nullptr);
  return std::move(parsed).value();
}

extern "C" uint64_t start_tool_call(const HostStr* /*call_id*/, const HostStr* arguments_json,
                                    QelFreeFn free_arguments) {
  return guarded("start_tool_call", [&] {
    auto record =
        std::make_shared<ToolCallRecord>(take_tool_arguments(arguments_json, free_arguments));
    return HandleRegistry::instance().insert(std::move(record));
  });
}

extern "C" void cancel_tool_call(uint64_t token) {
  guarded("cancel_tool_call", [&] {
    if (auto record = HandleRegistry::instance().get(token)) record->request_cancel();
  });
}

extern "C" void release_tool_call(uint64_t token) {
  guarded("release_tool_call", [&] { HandleRegistry::instance().remove(token); });
}

}  // namespace qel::sdk
