// SideQuestion from a script: one side thread kept in memory. "start" asks
// in the thread, "new" first forgets it; each question is answered at once
// with the script's next answer (the last one repeats; none: an empty
// answer). "status" and "cancel" show the latest turn; "clear" forgets the
// thread; "show" and "hide" only mark it visible or not. Settings
// ("host.services.sideQuestion"):
//   {"protocolVersion": n (default 2), "startStatus": text (default "started"),
//    "answers": [texts], "error": text (every operation but capabilities fails with it)}
#include <algorithm>
#include <mutex>

#include "qel/harness/host.hpp"
#include "qel/json/json.hpp"
#include "qel/json/member.hpp"
#include "qel/sdk/abi.hpp"
#include "services/modules.hpp"

namespace qel::harness::services {
namespace {

class SideQuestionService : public ActionService {
 public:
  explicit SideQuestionService(const Value& settings)
      : settings_(settings.is_object() ? settings : Value::object()) {}

  ActionReply serve(const ActionCall& call) override {
    auto request = request_json(call);
    if (!request) return text_failure(request.error());
    const std::string op = json::string_member_or(*request, "op", "");
    if (op == "capabilities") {
      const Value* version = json::find_member(settings_, "protocolVersion");
      return json_reply(Value{{"protocolVersion", version != nullptr ? *version : Value(2)}});
    }
    if (settings_.contains("error"))
      return json_failure(json::string_member_or(settings_, "error", ""));
    std::lock_guard lock(mutex_);
    if (op == "start" || op == "new") {
      if (op == "new") forget();
      question_ = json::string_member_or(*request, "question", "");
      answer_ = next_answer();
      ++asked_;
      status_ = "done";
      const std::string started = json::string_member_or(settings_, "startStatus", "");
      return json_reply(Value{{"status", started.empty() ? "started" : started}});
    }
    if (op == "status") return json_reply(turn());
    if (op == "cancel") {
      if (asked_ > 0) status_ = "cancelled";
      return json_reply(turn());
    }
    if (op == "clear") {
      forget();
      return json_reply(Value::object());
    }
    if (op == "show" || op == "hide") {
      visible_ = op == "show";
      return json_reply(Value{{"visible", visible_}});
    }
    return json_failure(
        "harness: SideQuestion op must be capabilities, show, hide, clear, status, cancel, start "
        "or new");
  }

 private:
  std::string next_answer() {
    const Value* answers = json::array_member(settings_, "answers");
    if (answers == nullptr || answers->empty()) return {};
    const Value& answer = (*answers)[std::min(asked_, answers->size() - 1)];
    return answer.is_string() ? answer.get<std::string>() : std::string();
  }

  Value turn() const {
    return Value{{"status", status_},
                 {"question", question_},
                 {"text", answer_},
                 {"queued", Value::array()},
                 {"historyTruncated", false}};
  }

  void forget() {
    question_.clear();
    answer_.clear();
    status_ = "idle";
  }

  const Value settings_;
  std::mutex mutex_;
  size_t asked_ = 0;
  bool visible_ = false;
  std::string status_ = "idle";
  std::string question_;
  std::string answer_;
};

}  // namespace

ServiceModule side_question_module() {
  return ServiceModule{"sideQuestion",
                       {static_cast<uint32_t>(abi::RuntimeAction::SideQuestion)},
                       [](const ServiceContext& context) {
                         return std::make_unique<SideQuestionService>(context.settings);
                       }};
}

}  // namespace qel::harness::services
