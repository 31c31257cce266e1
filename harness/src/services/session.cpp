// The session branch: AppendEntry stores custom entries and messages on the
// current session, GetSessionBranch reads them back, all or by custom type.
#include "qel/json/json.hpp"
#include "qel/json/member.hpp"
#include "qel/sdk/abi.hpp"
#include "services/modules.hpp"

namespace qel::harness::services {
namespace {

using abi::RuntimeAction;

class SessionService : public ActionService {
 public:
  explicit SessionService(SessionBranches& sessions) : sessions_(sessions) {}

  ActionReply serve(const ActionCall& call) override {
    auto request = request_json(call);
    if (!request) return text_failure(request.error());
    if (call.action == static_cast<uint32_t>(RuntimeAction::AppendEntry))
      return append_entry(*request);
    return branch(*request);
  }

 private:
  ActionReply append_entry(const Value& request) {
    if (!request.is_object()) return text_failure("harness: AppendEntry needs an object");
    Value entry;
    if (const Value* message = json::find_member(request, "message")) {
      entry = Value{{"type", "message"}, {"message", *message}};
    } else if (const std::string* custom_type = json::string_member(request, "customType")) {
      const Value* data = json::find_member(request, "data");
      entry = Value{{"type", "custom"},
                    {"customType", *custom_type},
                    {"data", data != nullptr ? *data : Value()}};
    } else {
      return text_failure("harness: AppendEntry needs a string customType or a message");
    }
    const size_t place = sessions_.append(std::move(entry));
    return json_reply(Value{{"entryId", "entry-" + std::to_string(place)}});
  }

  ActionReply branch(const Value& request) const {
    const Value entries = sessions_.entries();
    const Value* types = json::find_member(request, "customTypes");
    if (types == nullptr) return json_reply(Value{{"filtered", false}, {"entries", entries}});
    if (!types->is_array())
      return text_failure("harness: GetSessionBranch customTypes must be an array");

    Value matching = Value::array();
    for (const Value& entry : entries) {
      if (json::string_member_or(entry, "type", "") != "custom") continue;
      const Value* custom_type = json::find_member(entry, "customType");
      if (custom_type == nullptr) continue;
      for (const Value& type : *types)
        if (type == *custom_type) {
          matching.push_back(entry);
          break;
        }
    }
    if (json::string_member_or(request, "order", "") == "newestFirst") {
      Value reversed = Value::array();
      for (size_t i = matching.size(); i > 0; --i) reversed.push_back(matching[i - 1]);
      matching = std::move(reversed);
    }
    if (auto limit = json::unsigned_member(request, "limit"); limit && *limit < matching.size()) {
      Value limited = Value::array();
      for (uint64_t i = 0; i < *limit; ++i) limited.push_back(matching[i]);
      matching = std::move(limited);
    }
    return json_reply(Value{{"filtered", true}, {"entries", std::move(matching)}});
  }

  SessionBranches& sessions_;
};

}  // namespace

ServiceModule session_module() {
  return ServiceModule{"session",
                       {static_cast<uint32_t>(RuntimeAction::AppendEntry),
                        static_cast<uint32_t>(RuntimeAction::GetSessionBranch)},
                       [](const ServiceContext& context) {
                         return std::make_unique<SessionService>(context.sessions);
                       }};
}

}  // namespace qel::harness::services
