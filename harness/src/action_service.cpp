/*
 * Answers a fixed set of runtime actions from in-memory state seeded out of the host options. A
 * request passes through serve, which refuses codes it does not know, parses the text and then
 * hands the JSON to one private handler under a single lock. Handlers return status 0 with JSON
 * text, or status 1 with an error; a scripted dialog step may carry a status of its own. Entries,
 * the active tool list and the used-up dialog steps persist between calls, so answers depend on
 * what came before. The public accessors take the same lock.
 */
#include "action_service.hpp"

#include <optional>

#include "qel/sdk/abi.hpp"

namespace qel::harness::detail {
namespace {

using abi::RuntimeAction;

ActionReply ok_reply(const Value& reply) {
  return ActionReply{0, json::write(reply), false};
}
ActionReply failure(std::string text) {
  return ActionReply{1, std::move(text), false};
}
// Unlike failure, this keeps the reply parseable as JSON; the dialog and execution context
// handlers use it for their errors.
ActionReply json_failure(const std::string& text) {
  return ActionReply{1, json::write(Value{{"error", text}}), false};
}

bool is_action(uint32_t code, RuntimeAction action) {
  return code == static_cast<uint32_t>(action);
}

// The string under `key`, or an empty text when the value is no object or the member no string.
std::string string_member(const Value& value, const char* key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A non-negative integer, whichever way the value was built.
std::optional<uint64_t> count_member(const Value& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_number_integer()) return std::nullopt;
  // Unsigned values are returned before the signed read, so one above the int64_t range keeps its
  // value. A signed 5 gives 5, while -1 gives no value.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  const int64_t signed_value = it->get<int64_t>();
  if (signed_value < 0) return std::nullopt;
  return static_cast<uint64_t>(signed_value);
}

Value default_dialog_reply(const std::string& op) {
  return Value{{"status", op == "open" ? "open" : "cancelled"}};
}

}  // namespace

// A dialog script that is not an array counts as empty. dialog_step_used_ takes its size from
// dialog_script_, so dialog_script_ must stay declared first in the class.
ActionService::ActionService(const HostOptions& options)
    : active_tools_(options.active_tools),
      flags_(options.flags),
      dialog_script_(options.dialog_script.is_array() ? options.dialog_script : Value::array()),
      dialog_step_used_(dialog_script_.size(), false),
      execution_context_(options.execution_context) {}

ActionReply ActionService::serve(uint32_t action, std::string_view request_text) {
  const bool served = is_action(action, RuntimeAction::AppendEntry) ||
                      is_action(action, RuntimeAction::GetSessionBranch) ||
                      is_action(action, RuntimeAction::GetActiveTools) ||
                      is_action(action, RuntimeAction::SetActiveTools) ||
                      is_action(action, RuntimeAction::GetCliFlag) ||
                      is_action(action, RuntimeAction::SendUserMessage) ||
                      is_action(action, RuntimeAction::SetStatus) ||
                      is_action(action, RuntimeAction::UiComponent) ||
                      is_action(action, RuntimeAction::UiDialog) ||
                      is_action(action, RuntimeAction::GetExecutionContext);
  // Checked before parsing, so an unserved code gets this refusal even when its request is not
  // JSON.
  if (!served) return failure("harness does not serve runtime action " + std::to_string(action));

  auto parsed = json::parse(request_text);
  if (!parsed)
    return failure("harness: request of runtime action " + std::to_string(action) +
                   " is not JSON: " + parsed.error());
  const Value& request = *parsed;

  // Held until the handler has built its reply. Handlers must not call the public accessors, which
  // lock this same non-recursive mutex.
  std::lock_guard lock(mutex_);
  switch (static_cast<RuntimeAction>(action)) {
    case RuntimeAction::AppendEntry:
      return append_entry(request);
    case RuntimeAction::GetSessionBranch:
      return session_branch(request);
    case RuntimeAction::GetActiveTools:
      return ok_reply(Value{{"tools", active_tools_}});
    case RuntimeAction::SetActiveTools:
      return set_active_tools(request);
    case RuntimeAction::GetCliFlag:
      return cli_flag(request);
    case RuntimeAction::UiDialog:
      return dialog(request);
    case RuntimeAction::GetExecutionContext:
      return execution_context();
    default:
      // SendUserMessage, SetStatus and UiComponent: the record of the call is all there is.
      return ok_reply(Value::object());
  }
}

ActionReply ActionService::append_entry(const Value& request) {
  if (!request.is_object()) return failure("harness: AppendEntry needs an object");
  Value entry;
  // A message takes precedence: a request with both message and customType is stored as a message
  // entry, and its customType is dropped.
  if (request.contains("message")) {
    entry = Value{{"type", "message"}, {"message", request["message"]}};
  } else if (request.contains("customType") && request["customType"].is_string()) {
    entry = Value{{"type", "custom"},
                  {"customType", request["customType"]},
                  {"data", request.contains("data") ? request["data"] : Value()}};
  } else {
    return failure("harness: AppendEntry needs a string customType or a message");
  }
  entries_.push_back(std::move(entry));
  // The id is the entry's 1-based place, taken after the push: the first entry is entry-1. Entries
  // added through append_session_entry count too.
  return ok_reply(Value{{"entryId", "entry-" + std::to_string(entries_.size())}});
}

ActionReply ActionService::session_branch(const Value& request) const {
  // Without customTypes the whole branch is returned, and order and limit are not looked at.
  if (!request.is_object() || !request.contains("customTypes"))
    return ok_reply(Value{{"filtered", false}, {"entries", entries_}});
  const Value& types = request["customTypes"];
  if (!types.is_array()) return failure("harness: GetSessionBranch customTypes must be an array");

  Value matching = Value::array();
  for (const Value& entry : entries_) {
    // Also skips entries that are not objects, since string_member gives an empty text for them;
    // the find below therefore only sees objects.
    if (string_member(entry, "type") != "custom") continue;
    auto custom_type = entry.find("customType");
    if (custom_type == entry.end()) continue;
    for (const Value& type : types) {
      if (type == *custom_type) {
        matching.push_back(entry);
        // Stops at the first match, so a type listed twice in the request does not return the
        // entry twice.
        break;
      }
    }
  }
  // Reversing comes before the limit, so the limit keeps the newest entries. With matches A, B, C
  // and limit 2, newestFirst gives C, B; otherwise the result is A, B.
  if (string_member(request, "order") == "newestFirst") {
    Value reversed = Value::array();
    for (auto it = matching.rbegin(); it != matching.rend(); ++it) reversed.push_back(*it);
    matching = std::move(reversed);
  }
  // A limit of 0 empties the list; a missing, negative or non-integer limit leaves it whole.
  if (auto limit = count_member(request, "limit")) {
    while (matching.size() > *limit) matching.erase(matching.size() - 1);
  }
  return ok_reply(Value{{"filtered", true}, {"entries", std::move(matching)}});
}

ActionReply ActionService::set_active_tools(const Value& request) {
  if (!request.is_object() || !request.contains("tools") || !request["tools"].is_array())
    return failure("harness: SetActiveTools needs a tools array");
  // Replaces the whole list rather than merging; the elements are stored unchecked.
  active_tools_ = request["tools"];
  return ok_reply(Value::object());
}

ActionReply ActionService::cli_flag(const Value& request) const {
  if (!request.is_object() || !request.contains("name") || !request["name"].is_string())
    return failure("harness: GetCliFlag needs a string name");
  const std::string name = request["name"].get<std::string>();
  auto it = flags_.find(name);
  if (it == flags_.end()) return failure("harness has no flag " + name);
  return ok_reply(Value{{"value", it->second}});
}

ActionReply ActionService::dialog(const Value& request) {
  const std::string op = string_member(request, "op");
  if (op != "open" && op != "poll" && op != "cancel")
    return json_failure("harness: UiDialog op must be open, poll or cancel");
  for (size_t i = 0; i < dialog_script_.size(); ++i) {
    const Value& step = dialog_script_[i];
    // Takes the first unused step with the same op, so steps are in order per op, not across ops.
    // With poll A, open B, poll C, an open gets B at once, and two polls get A, then C.
    if (dialog_step_used_[i] || !step.is_object() || string_member(step, "op") != op) continue;
    dialog_step_used_[i] = true;
    ActionReply reply;
    reply.status = static_cast<uint32_t>(count_member(step, "status").value_or(0));
    // replyText goes out byte for byte and wins over reply, so a script can send text that is not
    // JSON.
    if (step.contains("replyText") && step["replyText"].is_string())
      reply.reply = step["replyText"].get<std::string>();
    else if (step.contains("reply"))
      reply.reply = json::write(step["reply"]);
    else
      reply.reply = json::write(default_dialog_reply(op));
    return reply;
  }
  // Once no step for this op is left, open answers "open", while poll and cancel answer
  // "cancelled".
  return ok_reply(default_dialog_reply(op));
}

ActionReply ActionService::execution_context() const {
  // An empty object counts as no context, just like null.
  if (execution_context_.is_null() || execution_context_.empty())
    return json_failure("harness has no execution context");
  return ok_reply(execution_context_);
}

Value ActionService::session_entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

// Stores the entry as given, without the shape checks of append_entry.
void ActionService::append_session_entry(const Value& entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(entry);
}

Value ActionService::active_tools() const {
  std::lock_guard lock(mutex_);
  return active_tools_;
}

}  // namespace qel::harness::detail
