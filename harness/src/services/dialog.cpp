// UiDialog from a script: each request takes the next unused step whose op
// matches; with none left, "open" answers {"status":"open"} and "poll" and
// "cancel" answer {"status":"cancelled"}.
#include "qel/harness/host.hpp"
#include "qel/json/json.hpp"
#include "qel/json/member.hpp"
#include "qel/sdk/abi.hpp"
#include "services/modules.hpp"

namespace qel::harness::services {
namespace {

// The fallback for a step without a reply of its own as well as for a script with no matching step
// left.
Value default_reply(const std::string& op) {
  return Value{{"status", op == "open" ? "open" : "cancelled"}};
}

class DialogService : public ActionService {
 public:
  // used_ takes its size from script_, which works because script_ is declared first and so is
  // initialized first. A script that is not an array counts as empty.
  explicit DialogService(const Value& script)
      : script_(script.is_array() ? script : Value::array()), used_(script_.size(), false) {}

  ActionReply serve(const ActionCall& call) override {
    auto request = request_json(call);
    if (!request) return text_failure(request.error());
    const std::string op = json::string_member_or(*request, "op", "");
    if (op != "open" && op != "poll" && op != "cancel")
      return json_failure("harness: UiDialog op must be open, poll or cancel");
    std::lock_guard lock(mutex_);
    // The search starts from the front each time, and order counts only among steps of the same
    // op. With steps open, poll, poll, a first "poll" takes index 1 even if the open step is
    // unused, the next takes 2, and a third gets the default.
    for (size_t i = 0; i < script_.size(); ++i) {
      const Value& step = script_[i];
      if (used_[i] || !step.is_object() || json::string_member_or(step, "op", "") != op) continue;
      used_[i] = true;
      ActionReply reply;
      // This is the numeric status of the action reply, 0 if the step gives none, and not the
      // "status" text inside the JSON. A nonzero number lets a script play a failed call.
      reply.status = static_cast<uint32_t>(json::unsigned_member(step, "status").value_or(0));
      // replyText goes out exactly as written, so a script can send text that is not JSON; it wins
      // over "reply", which is serialized.
      if (const std::string* text = json::string_member(step, "replyText"))
        reply.reply = *text;
      else if (const Value* given = json::find_member(step, "reply"))
        reply.reply = json::write(*given);
      else
        reply.reply = json::write(default_reply(op));
      return reply;
    }
    return json_reply(default_reply(op));
  }

 private:
  std::mutex mutex_;
  const Value script_;
  std::vector<bool> used_;
};

}  // namespace

ServiceModule dialog_module() {
  return ServiceModule{"dialog",
                       {static_cast<uint32_t>(abi::RuntimeAction::UiDialog)},
                       [](const ServiceContext& context) {
                         return std::make_unique<DialogService>(context.options.dialog_script);
                       }};
}

}  // namespace qel::harness::services
