// The session branch: AppendEntry stores custom entries and messages on the
// current session, GetSessionBranch reads them back, all or by custom type.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "qel/json/json.hpp"
#include "qel/json/member.hpp"
#include "qel/sdk/abi.hpp"
#include "services/modules.hpp"

namespace qel::harness::services {
namespace {

using abi::RuntimeAction;

// Keeps no entries itself: both actions work on the SessionBranches passed in, so what AppendEntry
// stores is what GetSessionBranch later reads.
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
    // A message wins when the request also has a customType, which is then ignored.
    if (const Value* message = json::find_member(request, "message")) {
      entry = Value{{"type", "message"}, {"message", *message}};
    } else if (const std::string* custom_type = json::string_member(request, "customType")) {
      // Data is optional; when it is missing the entry still has the key, with null, so readers
      // find the same shape each time.
      const Value* data = json::find_member(request, "data");
      entry = Value{{"type", "custom"},
                    {"customType", *custom_type},
                    {"data", data != nullptr ? *data : Value()}};
    } else {
      return text_failure("harness: AppendEntry needs a string customType or a message");
    }
    // The id is made from the place that append returns, so place 3 gives "entry-3".
    const size_t place = sessions_.append(std::move(entry));
    return json_reply(Value{{"entryId", "entry-" + std::to_string(place)}});
  }

  // Only what is returned is copied: the filter reads the types' own lists.
  ActionReply branch(const Value& request) const {
    // Without customTypes the whole branch is returned, and "order" and "limit" have no effect.
    // The "filtered" member tells the caller which of the two forms it received.
    const Value* types = json::find_member(request, "customTypes");
    if (types == nullptr) {
      Value all = Value::array();
      for (const SessionBranches::Entry& entry : sessions_.all_entries()) all.push_back(*entry);
      return json_reply(Value{{"filtered", false}, {"entries", std::move(all)}});
    }
    if (!types->is_array())
      return text_failure("harness: GetSessionBranch customTypes must be an array");
    // Elements that are not strings are skipped without an error, so ["a", 5] filters by "a"
    // alone.
    std::vector<std::string> names;
    for (const Value& type : *types)
      if (type.is_string()) names.push_back(type.get<std::string>());
    // Any other order, or none, leaves this false instead of failing the request.
    const bool newest_first = json::string_member_or(request, "order", "") == "newestFirst";
    // A limit that is missing or not an unsigned number becomes the largest value, which in
    // practice means no limit.
    const uint64_t limit =
        json::unsigned_member(request, "limit").value_or(std::numeric_limits<uint64_t>::max());
    Value matching = Value::array();
    // The limit is capped before the cast because size_t may be narrower than 64 bits: with 32
    // bits, 4294967297 would otherwise wrap to 1.
    for (const SessionBranches::Entry& entry : sessions_.custom_entries(
             names, newest_first, static_cast<size_t>(std::min<uint64_t>(limit, SIZE_MAX))))
      matching.push_back(*entry);
    return json_reply(Value{{"filtered", true}, {"entries", std::move(matching)}});
  }

  // A reference that is not owned here, so the session store must outlive this service.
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
