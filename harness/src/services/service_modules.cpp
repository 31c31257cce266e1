// The list of built-in services and the helpers every service uses.
#include "services/modules.hpp"

namespace qel::harness {

// Built once, on the first call, and shared by every host, so state that belongs to one host must
// live in the instances the factories create. Order matters: a later module wins a code that two
// of them list.
const std::vector<ServiceModule>& builtin_service_modules() {
  static const std::vector<ServiceModule> modules = {
      services::session_module(),           services::active_tools_module(),
      services::cli_flags_module(),         services::dialog_module(),
      services::execution_context_module(), services::notices_module(),
      services::tool_program_module(),
      services::child_agent_module(),
      services::side_question_module(),
  };
  return modules;
}

ActionReply json_reply(const Value& reply) {
  return ActionReply{0, json::write(reply), false};
}

// Status 1 with the bare text as the reply; json_failure has the same status but wraps the text in
// an object under "error".
ActionReply text_failure(std::string text) {
  return ActionReply{1, std::move(text), false};
}

ActionReply json_failure(const std::string& text) {
  return ActionReply{1, json::write(Value{{"error", text}}), false};
}

Result<Value> request_json(const ActionCall& call) {
  auto parsed = json::parse(call.request);
  if (!parsed)
    return fail("harness: request of runtime action " + std::to_string(call.action) +
                " is not JSON: " + parsed.error());
  return std::move(*parsed);
}

}  // namespace qel::harness
