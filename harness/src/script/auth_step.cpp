/*
 * Turns a script item with an auth request into a ProviderStep and later performs that step
 * through ProviderHost, handing the outcome to the caller's line function as one JSON value.
 */
#include "script/auth_step.hpp"

#include "qel/harness/provider.hpp"
#include "qel/harness/script.hpp"
#include "qel/json/member.hpp"

namespace qel::harness::script {

Result<ProviderStep> read_auth_step(const Value& item, const std::string& place) {
  // Rejecting other keys makes a misspelt option fail with its place instead of being ignored.
  for (auto it = item.begin(); it != item.end(); ++it) {
    if (it.key() != "auth" && it.key() != "noReplySlot")
      return fail(place + ": unknown key \"" + it.key() + "\"");
  }
  ProviderStep step;
  step.action = "auth";
  const Value& request = item["auth"];
  // A string is sent as it stands, so a script can also pass a request that is not valid JSON; any
  // other value is written out as JSON.
  step.auth_request = request.is_string() ? request.get<std::string>() : json::write(request);
  if (item.contains("noReplySlot")) {
    auto flag = json::bool_member(item, "noReplySlot");
    if (!flag) return fail(place + ".noReplySlot must be a boolean");
    step.no_reply_slot = *flag;
  }
  return step;
}

Status perform_auth_step(Host& host, const ProviderStep& step,
                         const std::function<void(const Value&)>& line) {
  auto outcome = ProviderHost(host).auth(step.auth_request, step.no_reply_slot);
  if (!outcome) return std::move(outcome).take_error();
  // A null auth member means that no reply was written, and the result is reported either way.
  line(Value{{"auth", outcome->reply_written ? json_or_text(outcome->reply) : Value()},
             {"result", outcome->result}});
  return ok_status();
}

}  // namespace qel::harness::script
