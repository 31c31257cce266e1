// GetExecutionContext: the object the host was configured with; without
// one, a failure whose reply carries "error".
#include "qel/harness/host.hpp"
#include "qel/sdk/abi.hpp"
#include "services/modules.hpp"

namespace qel::harness::services {
namespace {

class ExecutionContextService : public ActionService {
 public:
  explicit ExecutionContextService(Value context) : context_(std::move(context)) {}

  ActionReply serve(const ActionCall& call) override {
    // Nothing in the request is used, but it must still parse, so malformed JSON fails here as it
    // does in the other services.
    auto request = request_json(call);
    if (!request) return text_failure(request.error());
    // An empty object counts as not configured, just like null. The failure is sent as JSON, while
    // a request that can't be parsed gets plain text.
    if (context_.is_null() || context_.empty())
      return json_failure("harness has no execution context");
    return json_reply(context_);
  }

 private:
  const Value context_;
};

}  // namespace

ServiceModule execution_context_module() {
  return ServiceModule{
      "executionContext",
      {static_cast<uint32_t>(abi::RuntimeAction::GetExecutionContext)},
      [](const ServiceContext& context) {
        return std::make_unique<ExecutionContextService>(context.options.execution_context);
      }};
}

}  // namespace qel::harness::services
