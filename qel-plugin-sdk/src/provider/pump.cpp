/*
 * Runs one provider call from start to finish: the factory builds a provider, its stream is polled
 * in short ticks, and events before the final one are encoded and handed to the host's callback.
 * The newest partial message is kept all the while, so that a call stopped midway still returns
 * what had arrived. Outcomes, a failed factory included, come back as an AssistantMessage whose
 * stopReason tells how the call ended; an event that cannot be encoded throws ProviderFault
 * instead.
 */
#include "qel/sdk/provider/pump.hpp"

#include <chrono>
#include <exception>

#include "qel/sdk/provider/event_writer.hpp"
#include "qel/sdk/provider/host_buffer.hpp"

namespace qel::sdk::provider {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kTick{10};

ai::AssistantMessage aborted(const ai::PartialMessage& latest, std::optional<std::string> error,
                             bool replace_error) {
  ai::AssistantMessage message = latest.message();
  message.stopReason = ai::StopReason::Aborted;
  // With replace_error false, an errorMessage the partial already carries is kept and the error
  // argument is ignored.
  if (replace_error) message.errorMessage = std::move(error);
  return message;
}

const ai::PartialMessage& partial_of(const ai::AssistantMessageEvent& event) {
  return std::visit(
      [](const auto& e) -> const ai::PartialMessage& {
        if constexpr (requires { e.partial; }) {
          return e.partial;
        } else {
          // Static, because the caller receives a reference that must outlive this visit.
          static const ai::PartialMessage none;
          return none;
        }
      },
      event);
}

// Encodes one event and hands it to the host; the host's answer.
int32_t forward(const PumpCall& call, const ai::AssistantMessageEvent& event,
                HostEventWriter& writer) {
  abi::HostStr buffer;
  try {
    buffer = writer.write(event);
  } catch (const std::exception&) {
    throw ProviderFault("provider event JSON");
  }
  return call.on_event(&buffer, call.event_user);
}

}  // namespace

ai::AssistantMessage blank_message(const ai::Model& model, ai::StopReason reason,
                                   std::optional<std::string> error) {
  ai::AssistantMessage message;
  message.api = model.api;
  message.provider = model.provider;
  message.model = model.id;
  message.stopReason = reason;
  message.errorMessage = std::move(error);
  message.timestamp = 0;
  return message;
}

ai::AssistantMessage pump_events(const PumpCall& call) {
  const ai::Model& model = call.request->model;
  const ai::StreamOptions& options = *call.options;
  auto provider = call.factory(*call.context, model, options);
  if (!provider) return blank_message(model, ai::StopReason::Error, provider.error());

  const auto cancelled = [&] {
    return options.cancel.is_cancelled() ||
           (call.probe != nullptr && call.probe->check != nullptr &&
            call.probe->check(call.probe->user, 0) != 0);
  };
  // A blank Pending message, so that a cancel before the first partial still returns the api,
  // provider and model.
  ai::PartialMessage latest = ai::PartialMessage::of(blank_message(model, ai::StopReason::Pending));
  // A call the host cancelled before it began sends nothing: once the stream
  // starts, its request may be on the wire before the loop's first look.
  if (cancelled()) {
    options.cancel.cancel();
    return aborted(latest, std::string(kRequestCancelled), true);
  }
  ai::EventStream stream =
      (*provider)->stream(model, call.request->context, options, *call.runtime);
  HostEventWriter& writer = *call.writer;
  Clock::time_point next_tick = Clock::now();  // the first tick is due at once

  for (;;) {
    if (cancelled()) {
      // The stream was given these options: a cancel seen through the host's probe alone reaches
      // it by way of this token.
      options.cancel.cancel();
      return aborted(latest, std::string(kRequestCancelled), true);
    }
    const Clock::time_point now = Clock::now();
    if (now >= next_tick) {
      // Example: with next_tick at 10 ms and an event that kept the host busy until 35 ms, three
      // passes move it to 20, 30 and 40, each looking for a cancel, and the wait below is then 5
      // ms.
      next_tick += kTick;  // ticks missed while busy each give one more pass
      continue;
    }
    // Waits no longer than the next tick, so a cancel is noticed even while the stream is silent.
    ai::EventStream::Next next = stream.next_for(next_tick - now);
    if (next.kind == ai::EventStream::Received::TimedOut) continue;
    if (next.kind == ai::EventStream::Received::End) break;
    ai::AssistantMessageEvent& event = *next.event;
    // Done and error events end the call without reaching on_event; their message is the return
    // value.
    if (auto* done = std::get_if<ai::DoneEvent>(&event)) return std::move(done->message);
    if (auto* error = std::get_if<ai::ErrorEvent>(&event)) return std::move(error->error);
    // Updated before the event is forwarded, so that if the host refuses it, the aborted message
    // still includes its content.
    if (const auto& partial = partial_of(event)) latest = partial;
    if (call.on_event != nullptr && forward(call, event, writer) != 0) {
      options.cancel.cancel();
      return aborted(latest, std::nullopt, false);
    }
  }

  // The stream ended with neither a done nor an error event: its assembled message is used if
  // there is one.
  auto final_message = stream.final_message();
  if (final_message) return std::move(*final_message);
  return blank_message(model, ai::StopReason::Error, std::string(ai::kEventStreamEnded));
}

}  // namespace qel::sdk::provider
