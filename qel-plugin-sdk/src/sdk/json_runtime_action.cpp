// The wrapper for actions whose failure reply is JSON as well; the wording
// of the other failures is the caller's.
#include "qel/sdk/json_runtime_action.hpp"

#include "qel/json/member.hpp"
#include "qel/sdk/runtime_action.hpp"

namespace qel::sdk {

namespace {

std::optional<std::string> error_text(const json::Value& reply) {
  const std::string* found = json::string_member(reply, "error");
  if (found == nullptr) return std::nullopt;
  return *found;
}

}  // namespace

// Succeeds only with status 0 and a JSON reply. A failed exchange returns its own error before the
// reply is looked at.
Result<json::Value> call_json_runtime_action(const std::optional<RuntimeLink>& link,
                                             abi::RuntimeAction action, const json::Value& request,
                                             const JsonReplyTexts& texts) {
  auto raw = exchange_runtime_action(link, action, request, texts.unavailable);
  if (!raw) return std::move(raw).take_error();
  auto parsed = json::parse_located(raw->text);
  if (raw->status == 0) {
    if (!parsed) return fail(texts.not_json(0, parsed.fault()));
    // With status 0 an "error" member has no special meaning: the reply is returned whole.
    return std::move(parsed).value();
  }
  if (parsed) {
    // With status 3, {"error":"busy"} fails with "busy", while {"error":5} or {} falls through to
    // texts.failed.
    if (auto error = error_text(*parsed)) return fail(std::move(*error));
  } else if (!texts.not_json_only_after_success) {
    // When not_json_only_after_success is set, a failure reply that is not JSON goes to
    // texts.failed instead, with its raw text.
    return fail(texts.not_json(raw->status, parsed.fault()));
  }
  return fail(texts.failed(raw->status, raw->text));
}

}  // namespace qel::sdk
