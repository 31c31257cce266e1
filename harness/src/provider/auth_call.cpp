// Calls into a provider plug-in's sign-in handler.
#include "inside_entry.hpp"
#include "plugin_text.hpp"
#include "provider/provider_side.hpp"
#include "qel/harness/provider.hpp"

namespace qel::harness {

using AuthHandlerFn = uint32_t (*)(const abi::HostStr* request, abi::HostStr* reply) noexcept;

Result<AuthOutcome> ProviderHost::auth(const std::string& request, bool no_reply_slot) const {
  const detail::ProviderAccess access = detail::provider_access(host_);
  detail::ProviderHostLink& host = access.host;
  auto entry = access.side.accepted_auth_handler();
  if (!entry) return fail("no sign-in handler is registered");
  const abi::HostStr text = host.lend_text(request, "sign-in request");
  abi::HostStr reply{nullptr, 0};
  const auto handler = reinterpret_cast<AuthHandlerFn>(entry->handler);
  AuthOutcome outcome;
  {
    // The frame covers just the handler's call, so an exit or crash in there is reported under
    // this plug-in's name.
    const detail::InsideEntry inside(entry->plugin, "the sign-in handler");
    outcome.result = handler(&text, no_reply_slot ? nullptr : &reply);
  }
  host.lent_text_returned(text);
  // Either field counts as written: {null, 5} goes on to be read and is reported as a fault, while
  // {null, 0} is no reply.
  outcome.reply_written = reply.ptr != nullptr || reply.len != 0;
  if (outcome.reply_written) {
    detail::PluginText read = detail::read_plugin_text(&reply, "sign-in reply");
    if (read.fault) {
      // A faulty record is not handed back to free_result. A readable one is freed only after its
      // text was copied into read.
      host.add_breach(*read.fault);
    } else if (entry->free_result != nullptr) {
      entry->free_result(&reply);
    }
    outcome.reply = std::move(read.text);
  } else if (!no_reply_slot) {
    // Without a reply slot the handler had nowhere to write, so only a handler that was given one
    // commits a breach.
    host.add_breach("the sign-in handler answered " + std::to_string(outcome.result) +
                    " without a reply");
  }
  return outcome;
}

}  // namespace qel::harness
