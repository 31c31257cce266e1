// The __qel object the host adds to tool arguments. A key of the wrong type
// (or an empty text, or a zero handle) reads as absent, so every tool that
// needs one reports its own missing-context message.
#include "qel/sdk/invocation_context.hpp"

#include "qel/json/member.hpp"

namespace qel::sdk {

namespace {

std::optional<std::string> non_empty_string(const json::Value& object, const char* key) {
  const std::string* found = json::string_member(object, key);
  if (found == nullptr || found->empty()) return std::nullopt;
  return *found;
}

std::optional<uint64_t> positive_integer(const json::Value& object, const char* key) {
  const auto value = json::unsigned_member(object, key);
  if (value == uint64_t{0}) return std::nullopt;
  return value;
}

}  // namespace

InvocationContext invocation_context(const json::Value& arguments) {
  InvocationContext context;
  const json::Value* qel = json::object_member(arguments, "__qel");
  if (qel == nullptr) return context;
  if (const std::string* session = json::string_member(*qel, "sessionId")) {
    context.session_id = *session;
  }
  context.cwd = non_empty_string(*qel, "cwd");
  context.runtime_handle = positive_integer(*qel, "runtimeHandle");
  context.runtime_key = non_empty_string(*qel, "runtimeKey");
  return context;
}

}  // namespace qel::sdk
