// GetCliFlag: the values the host was started with, by flag name.
#include "qel/harness/host.hpp"
#include "qel/json/member.hpp"
#include "qel/sdk/abi.hpp"
#include "services/modules.hpp"

namespace qel::harness::services {
namespace {

// Answers from a map fixed at construction. Nothing changes it afterwards, so serve needs no lock,
// unlike the services that keep state between calls.
class CliFlagsService : public ActionService {
 public:
  explicit CliFlagsService(std::map<std::string, Value> flags) : flags_(std::move(flags)) {}

  ActionReply serve(const ActionCall& call) override {
    auto request = request_json(call);
    if (!request) return text_failure(request.error());
    const std::string* given = json::string_member(*request, "name");
    // A missing name and one that is not a string fail alike, before any lookup.
    if (given == nullptr) return text_failure("harness: GetCliFlag needs a string name");
    const std::string name = *given;
    auto it = flags_.find(name);
    // An unknown flag is a failure and not a null value, so the caller can tell it from a flag
    // that was configured as null. Names must match exactly, including case.
    if (it == flags_.end()) return text_failure("harness has no flag " + name);
    return json_reply(Value{{"value", it->second}});
  }

 private:
  const std::map<std::string, Value> flags_;
};

}  // namespace

ServiceModule cli_flags_module() {
  return ServiceModule{"cliFlags",
                       {static_cast<uint32_t>(abi::RuntimeAction::GetCliFlag)},
                       [](const ServiceContext& context) {
                         return std::make_unique<CliFlagsService>(context.options.flags);
                       }};
}

}  // namespace qel::harness::services
