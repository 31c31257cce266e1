// The __qel object the host adds to tool arguments. A key of the wrong type
// (or an empty text, or a zero handle) reads as absent, so every tool that
// needs one reports its own missing-context message.
#include "qel/sdk/invocation_context.hpp"

namespace qel::sdk {

namespace {

std::optional<std::string> non_empty_string(const json::Value& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  const auto& text = found->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<uint64_t> positive_integer(const json::Value& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  if (found->is_number_unsigned()) {
    const auto value = found->get<uint64_t>();
    if (value != 0) return value;
  } else if (found->is_number_integer()) {
    const auto value = found->get<int64_t>();
    if (value > 0) return static_cast<uint64_t>(value);
  }
  return std::nullopt;
}

}  // namespace

InvocationContext invocation_context(const json::Value& arguments) {
  InvocationContext context;
  if (!arguments.is_object()) return context;
  auto qel = arguments.find("__qel");
  if (qel == arguments.end() || !qel->is_object()) return context;
  if (auto session = qel->find("sessionId"); session != qel->end() && session->is_string()) {
    context.session_id = session->get<std::string>();
  }
  context.cwd = non_empty_string(*qel, "cwd");
  context.runtime_handle = positive_integer(*qel, "runtimeHandle");
  context.runtime_key = non_empty_string(*qel, "runtimeKey");
  return context;
}

}  // namespace qel::sdk
