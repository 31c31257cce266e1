// The active tool set: GetActiveTools reads it, SetActiveTools replaces it.
#include "qel/harness/host.hpp"
#include "qel/json/member.hpp"
#include "qel/sdk/abi.hpp"
#include "services/modules.hpp"

namespace qel::harness::services {
namespace {

using abi::RuntimeAction;

class ActiveToolsService : public ActionService {
 public:
  explicit ActiveToolsService(Value tools) : tools_(std::move(tools)) {}

  ActionReply serve(const ActionCall& call) override {
    auto request = request_json(call);
    if (!request) return text_failure(request.error());
    // Held for the rest of the call, so a read running beside a replacement sees either the old
    // set or the new one, not a mix.
    std::lock_guard lock(mutex_);
    // Only two codes are registered for this service, so whatever isn't GetActiveTools is handled
    // as SetActiveTools below.
    if (call.action == static_cast<uint32_t>(RuntimeAction::GetActiveTools))
      return json_reply(Value{{"tools", tools_}});
    const Value* given = json::array_member(*request, "tools");
    if (given == nullptr) return text_failure("harness: SetActiveTools needs a tools array");
    // The new array replaces the set as a whole, with no merging and no check of its elements. A
    // request without an array has returned by now and leaves the old set in place.
    tools_ = *given;
    return json_reply(Value::object());
  }

  Value tools() const {
    std::lock_guard lock(mutex_);
    return tools_;
  }

 private:
  mutable std::mutex mutex_;
  Value tools_;
};

}  // namespace

ServiceModule active_tools_module() {
  return ServiceModule{"activeTools",
                       {static_cast<uint32_t>(RuntimeAction::GetActiveTools),
                        static_cast<uint32_t>(RuntimeAction::SetActiveTools)},
                       [](const ServiceContext& context) {
                         return std::make_unique<ActiveToolsService>(context.options.active_tools);
                       }};
}

}  // namespace qel::harness::services
