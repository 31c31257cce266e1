// ChildAgent from a script: every "start" names a new child ("child-1",
// "child-2", ...) that answers its polls from the script's "polls" list in
// order (the last one repeats; none: running), each after "pollDelayMs".
// Cancel makes later polls answer failed "cancelled"; dispose forgets the
// child. Settings ("host.services.childAgent"):
//   {"sessionId": any, "startError": text, "polls": [poll replies], "pollDelayMs": n}
#include <chrono>
#include <map>
#include <thread>

#include "qel/harness/host.hpp"
#include "qel/json/json.hpp"
#include "qel/json/member.hpp"
#include "qel/sdk/abi.hpp"
#include "services/modules.hpp"

namespace qel::harness::services {
namespace {

// The state of one started child: how many scripted replies it has used, and whether it was
// cancelled.
struct Child {
  size_t polls = 0;
  bool cancelled = false;
};

// Children share one read-only script, but each keeps its own position in it, so polling one
// doesn't advance another. The mutex guards the counter and the map; settings_ is const and is
// read without it.
class ChildAgentService : public ActionService {
 public:
  explicit ChildAgentService(const Value& settings)
      : settings_(settings.is_object() ? settings : Value::object()) {}

  ActionReply serve(const ActionCall& call) override {
    auto request = request_json(call);
    if (!request) return text_failure(request.error());
    const std::string op = json::string_member_or(*request, "op", "");
    if (op == "start") return start();
    const std::string id = json::string_member_or(*request, "childId", "");
    if (op == "poll") {
      // The delay comes before poll takes the lock, so a slow poll doesn't hold up calls for other
      // children. It also means that a cancel arriving during the sleep is seen by this poll.
      // Unknown and cancelled ids wait as well.
      if (auto delay = json::unsigned_member(settings_, "pollDelayMs"))
        std::this_thread::sleep_for(std::chrono::milliseconds(*delay));
      return poll(id);
    }
    if (op == "cancel" || op == "dispose") {
      std::lock_guard lock(mutex_);
      auto child = children_.find(id);
      if (child == children_.end()) return json_failure("harness: unknown child " + id);
      // A cancelled child stays in the map, so its polls still get a reply and cancelling it again
      // succeeds. A disposed child is erased, so later calls with its id fail as unknown.
      if (op == "cancel") {
        child->second.cancelled = true;
      } else {
        children_.erase(child);
      }
      return json_reply(Value::object());
    }
    return json_failure("harness: ChildAgent op must be start, poll, cancel or dispose");
  }

 private:
  ActionReply start() {
    // The presence of the key is enough to fail; a value that is not a string gives an empty error
    // text. No child is made and no number is used up.
    if (settings_.contains("startError"))
      return json_failure(json::string_member_or(settings_, "startError", ""));
    std::lock_guard lock(mutex_);
    // The counter only grows, so the id of a disposed child is not handed out again: after
    // disposing "child-1", the next start gives "child-2".
    const std::string id = "child-" + std::to_string(++started_);
    children_[id] = Child{};
    Value reply{{"childId", id}};
    if (const Value* session = json::find_member(settings_, "sessionId"))
      reply["sessionId"] = *session;
    return json_reply(reply);
  }

  ActionReply poll(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto child = children_.find(id);
    if (child == children_.end()) return json_failure("harness: unknown child " + id);
    // Checked before the script, so a cancelled child no longer uses up replies.
    if (child->second.cancelled)
      return json_reply(Value{{"status", "failed"}, {"error", "cancelled"}});
    const Value* found = json::array_member(settings_, "polls");
    if (found == nullptr || found->empty()) return json_reply(Value{{"status", "running"}});
    // The count goes up on each scripted poll while the index stops at the last reply: with three
    // replies, successive polls read 0, 1, 2, 2. The empty check above keeps size() - 1 from
    // wrapping around.
    const size_t index = std::min(child->second.polls++, found->size() - 1);
    return json_reply((*found)[index]);
  }

  const Value settings_;
  std::mutex mutex_;
  size_t started_ = 0;
  std::map<std::string, Child> children_;
};

}  // namespace

ServiceModule child_agent_module() {
  return ServiceModule{"childAgent",
                       {static_cast<uint32_t>(abi::RuntimeAction::ChildAgent)},
                       [](const ServiceContext& context) {
                         return std::make_unique<ChildAgentService>(context.settings);
                       }};
}

}  // namespace qel::harness::services
