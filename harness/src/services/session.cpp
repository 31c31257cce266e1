// The session branch: AppendEntry stores custom entries and messages on the
// current session, GetSessionBranch reads them back, all or by custom type.
#include "qel/sdk/abi.hpp"
#include "services/members.hpp"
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
    if (request.contains("message")) {
      entry = Value{{"type", "message"}, {"message", request["message"]}};
    } else if (request.contains("customType") && request["customType"].is_string()) {
      entry = Value{{"type", "custom"},
                    {"customType", request["customType"]},
                    {"data", request.contains("data") ? request["data"] : Value()}};
    } else {
      return text_failure("harness: AppendEntry needs a string customType or a message");
    }
    const size_t place = sessions_.append(std::move(entry));
    return json_reply(Value{{"entryId", "entry-" + std::to_string(place)}});
  }

  ActionReply branch(const Value& request) const {
    const Value entries = sessions_.entries();
    if (!request.is_object() || !request.contains("customTypes"))
      return json_reply(Value{{"filtered", false}, {"entries", entries}});
    const Value& types = request["customTypes"];
    if (!types.is_array())
      return text_failure("harness: GetSessionBranch customTypes must be an array");

    Value matching = Value::array();
    for (const Value& entry : entries) {
      if (string_member(entry, "type") != "custom") continue;
      auto custom_type = entry.find("customType");
      if (custom_type == entry.end()) continue;
      for (const Value& type : types)
        if (type == *custom_type) {
          matching.push_back(entry);
          break;
        }
    }
    if (string_member(request, "order") == "newestFirst") {
      Value reversed = Value::array();
      for (size_t i = matching.size(); i > 0; --i) reversed.push_back(matching[i - 1]);
      matching = std::move(reversed);
    }
    if (auto limit = count_member(request, "limit"); limit && *limit < matching.size()) {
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
