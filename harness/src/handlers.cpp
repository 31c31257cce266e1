// Commands, events and the prompt hook: one call each into the plug-in's
// handler, with host buffers for everything the handler borrows.
#include <cstdlib>

#include "host_state.hpp"
#include "inside_entry.hpp"
#include "plugin_text.hpp"
#include "reply_canary.hpp"

namespace qel::harness {
namespace {

// Empty texts go out as {null, 0}, the form a host uses for "no text".
abi::HostStr event_text(detail::HostCore& core, const std::string& text, uint32_t kind,
                        char which) {
  if (text.empty()) return abi::HostStr{nullptr, 0};
  // The label carries the text's letter and the event kind, so text b of kind 7 is recorded as
  // "text b of event 7".
  return core.ledger.hand_out(text,
                              std::string("text ") + which + " of event " + std::to_string(kind),
                              detail::BufferUse::Borrowed);
}

}  // namespace

Result<CommandOutcome> Host::run_command(const std::string& name, const std::string& args,
                                         bool with_reply_slot, void* ctx) {
  // Wraps the argument text as the "args" member of a JSON object, so quotes and line breaks in it
  // are escaped; run_command_raw sends its input unchanged.
  return run_command_raw(name, json::write(Value{{"args", args}}), with_reply_slot, ctx);
}

Result<CommandOutcome> Host::run_command_raw(const std::string& name, const std::string& raw_input,
                                             bool with_reply_slot, void* ctx) {
  detail::HostCore& core = *state_->core;
  auto command = core.command(name);
  if (!command) return fail("unknown command " + name);

  abi::HostStr input =
      core.ledger.hand_out(raw_input, "input of command " + name, detail::BufferUse::Borrowed);
  detail::ReplyCanary canary;
  const std::string slot_label = "the pre-filled reply slot of command " + name;
  // The block is watched even when the handler gets no slot, and the watch ends before the first
  // return below.
  core.ledger.watch_prefilled(canary.record().ptr, slot_label);
  // The handler writes to this copy, which leaves the canary's own record to compare against.
  abi::HostStr slot = canary.record();
  CommandOutcome outcome;
  {
    const detail::InsideEntry inside(command->plugin, "the handler of command", &name);
    outcome.result = command->handler(&input, with_reply_slot ? &slot : nullptr, ctx);
  }
  core.ledger.call_returned(input);
  core.ledger.unwatch_prefilled(canary.record().ptr);

  // This comes before the state check because the same pointer with another length leaves the
  // block's owner unclear: the reply is neither read nor freed here, and one breach is recorded
  // instead of two.
  if (canary.same_block(slot.ptr) && !canary.holds(slot)) {
    // The block is either still the host's with a changed length, or was
    // released and came back as the reply: one block either way, freed once.
    core.add_breach("command " + name + " wrote a new length into " + slot_label +
                    " or reused its released block for the reply");
    return outcome;
  }
  // Damage to the pre-filled block does not end the call: a reply placed in another block is still
  // read and returned.
  if (const auto state = canary.state(); state != detail::ReplyCanary::State::Intact) {
    if (state == detail::ReplyCanary::State::Released) canary.give_up();
    core.add_breach("command " + name + " released or overwrote " + slot_label);
  }
  // An untouched slot means no reply, which differs from a written {null, 0}: only the latter gets
  // as far as setting reply_written.
  if (!with_reply_slot || canary.holds(slot)) return outcome;
  outcome.reply_written = true;
  detail::PluginText reply = detail::read_plugin_text(&slot, "reply of command " + name);
  // A reply that cannot be read is not passed to free either; reply_written stays true.
  if (reply.fault) {
    core.add_breach(*reply.fault);
    return outcome;
  }
  outcome.reply = std::move(reply.text);
  // register_command carries no release function: the SDK hands out malloc buffers.
  if (slot.ptr != nullptr && slot.len != 0) std::free(const_cast<char*>(slot.ptr));
  return outcome;
}

std::vector<uint32_t> Host::send_event(uint32_t kind, const std::string& a, const std::string& b,
                                       const std::string& c) {
  detail::HostCore& core = *state_->core;
  std::vector<uint32_t> results;
  const std::string kind_text = std::to_string(kind);
  // Each subscriber gets its own buffers, given back before the next one runs: two subscribers and
  // three non-empty texts make six hand-outs. Without subscribers the result is empty.
  for (const detail::Subscription& subscription : core.subscriptions(kind)) {
    const detail::InsideEntry inside(subscription.plugin, "the handler of event kind", &kind_text);
    abi::HostEvent event{kind, event_text(core, a, kind, 'a'), event_text(core, b, kind, 'b'),
                         event_text(core, c, kind, 'c')};
    results.push_back(subscription.handler(&event, subscription.user));
    for (const abi::HostStr* text : {&event.a, &event.b, &event.c})
      core.ledger.call_returned(*text);
  }
  return results;
}

Result<std::string> Host::prompt_hook(const std::string& request) {
  detail::HostCore& core = *state_->core;
  auto hook = core.prompt_hook();
  if (!hook) return fail("no prompt hook is registered");

  abi::HostStr input =
      core.ledger.hand_out(request, "prompt-hook request", detail::BufferUse::Borrowed);
  abi::HostStr reply{nullptr, 0};
  // Lives until the function returns, so it also covers free_result, which is the plug-in's code
  // too.
  const detail::InsideEntry inside(hook->plugin, "the prompt hook");
  const uint32_t status = hook->handler(&input, &reply);
  core.ledger.call_returned(input);
  // The text must be read before free_result releases it.
  detail::PluginText text = detail::read_plugin_text(&reply, "prompt-hook reply");
  if (text.fault) core.add_breach(*text.fault);
  // Runs before the status is judged, so a reply that came with an error status or a fault is
  // released as well. A fault alone is recorded as a breach and does not fail the call.
  if (hook->free_result != nullptr) hook->free_result(&reply);
  if (status != 0) return fail("prompt hook answered status " + std::to_string(status));
  return std::move(text.text);
}

}  // namespace qel::harness
