// The wrapper for actions whose failure reply is JSON as well, with the
// wording each deliverable gives its failures.
#include "qel/sdk/json_runtime_action.hpp"

#include "qel/sdk/runtime_action.hpp"

namespace qel::sdk {

namespace {

// Statuses are shown as the host's signed 32-bit value (4294967295 reads -1).
std::string signed_status(uint32_t status) {
  return std::to_string(static_cast<int32_t>(status));
}

std::optional<std::string> error_text(const json::Value& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto found = reply.find("error");
  if (found == reply.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

JsonReplyTexts dialog_texts(std::string unavailable, std::string failed_prefix,
                            std::string invalid_prefix) {
  JsonReplyTexts texts;
  texts.unavailable = std::move(unavailable);
  texts.failed = [failed_prefix](uint32_t status, const std::string& raw_reply) {
    return raw_reply.empty() ? failed_prefix + signed_status(status) : raw_reply;
  };
  texts.not_json = [invalid_prefix](uint32_t, const std::string& message) {
    return invalid_prefix + message;
  };
  texts.not_json_only_after_success = true;
  return texts;
}

JsonReplyTexts lookup_texts(std::string unavailable, std::string failed, std::string invalid_head) {
  JsonReplyTexts texts;
  texts.unavailable = std::move(unavailable);
  texts.failed = [failed](uint32_t, const std::string&) { return failed; };
  texts.not_json = [invalid_head](uint32_t status, const std::string& message) {
    return invalid_head + signed_status(status) + "): " + message;
  };
  return texts;
}

}  // namespace

Result<json::Value> call_json_runtime_action(const std::optional<RuntimeLink>& link, uint32_t code,
                                             const json::Value& request,
                                             const JsonReplyTexts& texts) {
  auto raw = exchange_runtime_action(link, code, request, texts.unavailable);
  if (!raw) return std::move(raw).take_error();
  auto parsed = json::parse(raw->text);
  if (raw->status == 0) {
    if (!parsed) return fail(texts.not_json(0, parsed.error()));
    return std::move(parsed).value();
  }
  if (parsed) {
    if (auto error = error_text(*parsed)) return fail(std::move(*error));
  } else if (!texts.not_json_only_after_success) {
    return fail(texts.not_json(raw->status, parsed.error()));
  }
  return fail(texts.failed(raw->status, raw->text));
}

JsonReplyTexts ask_user_dialog_texts(std::string unavailable) {
  return dialog_texts(std::move(unavailable), "ask_user UI dialog failed with status ",
                      "ask_user UI dialog returned invalid JSON: ");
}

JsonReplyTexts permission_gate_dialog_texts(std::string unavailable) {
  return dialog_texts(std::move(unavailable), "UI dialog failed with status ",
                      "UI dialog returned invalid JSON: ");
}

JsonReplyTexts orchestrator_context_texts(std::string unavailable) {
  return lookup_texts(std::move(unavailable), "execution-context lookup failed",
                      "invalid execution-context reply (status ");
}

JsonReplyTexts subagents_child_texts(std::string unavailable) {
  return lookup_texts(std::move(unavailable), "child action failed",
                      "invalid child response (status ");
}

JsonReplyTexts btw_side_question_texts(std::string unavailable) {
  return lookup_texts(std::move(unavailable), "SideQuestion failed",
                      "Invalid SideQuestion response (status ");
}

}  // namespace qel::sdk
