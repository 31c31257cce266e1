// Stream calls and lifecycle calls into provider plug-ins.
#include <mutex>

#include "inside_entry.hpp"
#include "plugin_text.hpp"
#include "provider/provider_side.hpp"
#include "qel/harness/provider.hpp"
#include "slot_serving.hpp"

namespace qel::harness {
namespace {

// The event_user and probe user of one stream call.
struct CallState {
  // The address of one CallState, a local of stream, goes to the plug-in as both event_user and
  // probe_user. It is valid only until stream returns, so the plug-in must not call back after its
  // handler has ended.
  detail::ProviderHostLink* host = nullptr;
  abi::QelFreeFn free_result = nullptr;
  const StreamRequest* request = nullptr;
  // Filled only when the request keeps events; stream moves the list into the outcome once the
  // handler has returned.
  std::vector<std::string> events;
  std::string provider;
};

// Takes over one plug-in buffer: copies it and gives it back.
std::string take_plugin_buffer(detail::ProviderHostLink& host, const abi::HostStr* record,
                               abi::QelFreeFn free_result, const std::string& what) {
  // The text is copied before free_result runs, because the plug-in's buffer may not be read after
  // that. A record with a fault becomes a breach and is not given back; whatever text the reading
  // produced is still returned.
  detail::PluginText read = detail::read_plugin_text(record, what);
  if (read.fault) host.add_breach(*read.fault);
  if (record != nullptr && free_result != nullptr && !read.fault) free_result(record);
  return std::move(read.text);
}

// Gives a plug-in buffer back when the reading of it ends, however it ends.
struct GiveBack {
  const abi::HostStr* record;
  abi::QelFreeFn free_result;
  // Doing this in the destructor keeps the buffer alive while on_event reads the view, and gives
  // it back also when on_event throws. free_result gets the record, not the text pointer.
  ~GiveBack() {
    if (record != nullptr && free_result != nullptr) free_result(record);
  }
};

int32_t on_event(const abi::HostStr* event_json, void* event_user) noexcept {
  auto* state = static_cast<CallState*>(event_user);
  // An exception that left this noexcept function would end the process, so the work runs inside
  // detail::shielded.
  return detail::shielded("on_event", [&]() -> int32_t {
    const std::string what = "event of provider " + state->provider;
    if (!state->request->keep_events) {
      // Read where the plug-in keeps it, so that a long answer's events
      // cost the host no copy of their own.
      detail::PluginView view = detail::view_plugin_text(event_json, what);
      if (view.fault) {
        state->host->add_breach(*view.fault);
        // An unreadable event still reaches on_event, as an empty text, so the caller's answer
        // decides here too.
        return state->request->on_event ? state->request->on_event({}) : 0;
      }
      GiveBack give_back{event_json, state->free_result};
      return state->request->on_event ? state->request->on_event(view.text) : 0;
    }
    // The copy is made and the plug-in's buffer given back before on_event sees the text, the
    // reverse of the view path above. The event is stored after the answer, so one whose on_event
    // throws is not kept, while one answered non-zero is.
    std::string text = take_plugin_buffer(*state->host, event_json, state->free_result, what);
    const int32_t answer = state->request->on_event ? state->request->on_event(text) : 0;
    state->events.push_back(std::move(text));
    return answer;
  });
}

int32_t probe_check(void* probe_user, uint32_t zero) noexcept {
  auto* state = static_cast<CallState*>(probe_user);
  // An empty cancel_probe needs no check, since stream passes a probe only when the request has
  // one.
  return detail::shielded("cancel probe", [&]() -> int32_t {
    if (zero != 0) state->host->add_breach("the cancel probe was called with a non-zero argument");
    return state->request->cancel_probe();
  });
}

}  // namespace

ProviderHost::ProviderHost(Host& host) : host_(host) {}

// Lists refused registrations too, whereas stream and the lifecycle calls find only providers with
// status 0.
std::vector<ProviderRegistration> ProviderHost::providers() const {
  std::vector<ProviderRegistration> out;
  for (auto& entry : detail::provider_access(host_).side.providers())
    out.push_back(entry.registration);
  return out;
}

std::vector<LifecycleRegistration> ProviderHost::lifecycles() const {
  std::vector<LifecycleRegistration> out;
  for (auto& entry : detail::provider_access(host_).side.lifecycles())
    out.push_back(entry.registration);
  return out;
}

std::vector<std::string> ProviderHost::catalogs() const {
  return detail::provider_access(host_).side.catalogs();
}

std::vector<std::string> ProviderHost::auth_handlers() const {
  return detail::provider_access(host_).side.auth_handlers();
}

Result<StreamOutcome> ProviderHost::stream(const std::string& id,
                                           const StreamRequest& request) const {
  const detail::ProviderAccess access = detail::provider_access(host_);
  detail::ProviderHostLink& host = access.host;
  detail::ProviderSide& side = access.side;
  // The entry is a copy, so the side's lock is not held while the handler runs and the plug-in may
  // call provider slots from inside it.
  auto entry = side.provider(id);
  if (!entry) return fail("no provider " + id + " is registered");
  void* user = entry->registration.user;
  if (user != nullptr && side.destroyed(user))
    return fail("the context of provider " + id + " was destroyed");

  CallState state;
  state.host = &host;
  state.free_result = entry->free_result;
  state.request = &request;
  state.provider = id;
  const abi::HostStr text = host.lend_text(request.request, "stream request of " + id);
  abi::HostStr out{nullptr, 0};
  // With a null slot, out stays zero, so a handler that answers 0 to such a request is recorded as
  // answering without a final message.
  abi::HostStr* out_slot = request.null_out ? nullptr : &out;
  const abi::CancelProbe probe{probe_check, nullptr, &state};
  const abi::CancelProbe* probe_slot = request.cancel_probe ? &probe : nullptr;

  StreamOutcome outcome;
  const detail::InsideEntry inside(entry->registration.plugin, "the stream handler of provider",
                                   &id);
  // A form 1 handler gets neither the event callback nor the probe, so its outcome has no events.
  // The cast must restore the handler's real signature before the call.
  if (entry->registration.form == 2) {
    const auto handler = reinterpret_cast<abi::QelStreamHandlerV2>(entry->handler);
    outcome.result = handler(&text, request.no_callback ? nullptr : on_event, &state, probe_slot,
                             nullptr, nullptr, out_slot, user);
  } else {
    const auto handler = reinterpret_cast<abi::QelStreamHandlerV1>(entry->handler);
    outcome.result = handler(&text, out_slot, user);
  }
  host.lent_text_returned(text);

  // Either field counts as written: {nullptr, 5} is taken for a message and goes through the
  // reading, while {nullptr, 0} is an untouched slot.
  outcome.out_written = out.ptr != nullptr || out.len != 0;
  if (outcome.out_written) {
    if (outcome.result != 0)
      host.add_breach("stream handler of " + id + " wrote its out slot and answered " +
                      std::to_string(outcome.result));
    outcome.final_message =
        take_plugin_buffer(host, &out, entry->free_result, "final message of provider " + id);
  } else if (outcome.result == 0) {
    host.add_breach("stream handler of " + id + " answered 0 without a final message");
  }
  outcome.events = std::move(state.events);
  return outcome;
}

// Shutdown sets no mark, so it can be repeated until the context is destroyed.
Status ProviderHost::shutdown(const std::string& id) const {
  detail::ProviderSide& side = detail::provider_access(host_).side;
  auto entry = side.provider(id);
  if (!entry || entry->registration.user == nullptr)
    return fail("provider " + id + " has no context");
  auto lifecycle = side.lifecycle(entry->registration.user);
  if (!lifecycle) return fail("provider " + id + " has no lifecycle");
  if (side.destroyed(entry->registration.user))
    return fail("the context of provider " + id + " was destroyed");
  lifecycle->shutdown(entry->registration.user);
  return ok_status();
}

Status ProviderHost::destroy(const std::string& id) const {
  detail::ProviderSide& side = detail::provider_access(host_).side;
  auto entry = side.provider(id);
  if (!entry || entry->registration.user == nullptr)
    return fail("provider " + id + " has no context");
  detail::LifecycleEntry lifecycle;
  // The mark is set under the side's lock before the plug-in's function is called, so of two
  // threads only one gets to call destroy. The provider stays listed, and later stream calls fail
  // on the mark.
  if (!side.take_for_destroy(entry->registration.user, lifecycle))
    return fail("the context of provider " + id + " is unknown or destroyed already");
  lifecycle.destroy(lifecycle.registration.ctx);
  return ok_status();
}

void ProviderHost::destroy_all() const {
  detail::ProviderSide& side = detail::provider_access(host_).side;
  // The loop walks a copy while the marks are set in the side itself, so a context attached twice
  // is destroyed once.
  for (const auto& entry : side.lifecycles()) {
    detail::LifecycleEntry taken;
    if (side.take_for_destroy(entry.registration.ctx, taken)) taken.destroy(taken.registration.ctx);
  }
}

}  // namespace qel::harness
