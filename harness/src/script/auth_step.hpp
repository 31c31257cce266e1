#pragma once
// The sign-in step of harness scripts:
//   {"auth": REQUEST, "noReplySlot": BOOL}
// REQUEST is a string sent as it is, or any other JSON value sent as its
// compact text. The step calls the sign-in handler the host accepted and
// writes {"auth": REPLY, "result": N} (REPLY null when nothing was written).
#include <functional>
#include <string>

#include "qel/harness/host.hpp"
#include "qel/result.hpp"
#include "script/provider_steps.hpp"

namespace qel::harness::script {

Result<ProviderStep> read_auth_step(const Value& item, const std::string& place);

Status perform_auth_step(Host& host, const ProviderStep& step,
                         const std::function<void(const Value&)>& line);

}  // namespace qel::harness::script
