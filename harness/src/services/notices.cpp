// Actions whose whole effect in this host is the record of the call:
// SendUserMessage, SetStatus and UiComponent answer {}.
#include "qel/sdk/abi.hpp"
#include "services/modules.hpp"

namespace qel::harness::services {
namespace {

class NoticesService : public ActionService {
 public:
  ActionReply serve(const ActionCall& call) override {
    auto request = request_json(call);
    if (!request) return text_failure(request.error());
    return json_reply(Value::object());
  }
};

}  // namespace

ServiceModule notices_module() {
  using abi::RuntimeAction;
  return ServiceModule{"notices",
                       {static_cast<uint32_t>(RuntimeAction::SendUserMessage),
                        static_cast<uint32_t>(RuntimeAction::SetStatus),
                        static_cast<uint32_t>(RuntimeAction::UiComponent)},
                       [](const ServiceContext&) { return std::make_unique<NoticesService>(); }};
}

}  // namespace qel::harness::services
