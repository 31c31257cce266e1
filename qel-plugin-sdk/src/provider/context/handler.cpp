/*
 * Answers one stream call from the host: it parses the request, pumps the provider's events
 * through a single HostEventWriter and stores the final message in call.out. With a
 * ProviderContext in call.user the stream is registered there and runs on that registration's
 * loop; without one, a context and a loop are made for this call alone. A stream that could not
 * begin still returns kStreamRan, with an Error message as its result.
 */
#include "qel/sdk/provider/handler.hpp"

#include <exception>
#include <optional>

#include "qel/ai/request.hpp"
#include "qel/sdk/guard.hpp"
#include "qel/sdk/provider/context.hpp"
#include "qel/sdk/provider/host_buffer.hpp"
#include "qel/sdk/provider/pump.hpp"
#include "qel/sdk/provider/stream_options.hpp"

namespace qel::sdk::provider {
namespace {

// Ends a registered stream on every way out, a fault included.
class StreamRegistration {
 public:
  explicit StreamRegistration(StreamGuard guard) : guard_(std::move(guard)) {}
  ~StreamRegistration() {
    if (!ended_) {
      try {
        end_stream(guard_);
      } catch (...) {
        // Already unwinding from a fault: the handler answers it.
      }
    }
  }
  // The flag is set before the call, so if end_stream throws here the destructor does not end the
  // stream a second time. That throw reaches the caller, while one raised in the destructor is
  // swallowed.
  void end() {
    ended_ = true;
    end_stream(guard_);
  }
  http::Loop& runtime() { return *guard_.runtime; }

 private:
  StreamGuard guard_;
  bool ended_ = false;
};

ai::AssistantMessage run_in_context(ProviderContext& context, const StreamCall& call,
                                    const ai::Request& request, const ai::StreamOptions& options,
                                    HostEventWriter& writer) {
  auto guard = begin_stream(context, options);
  if (!guard) {
    return blank_message(request.model, ai::StopReason::Error, guard.error());
  }
  StreamRegistration registration(std::move(*guard));
  PumpCall pump{call.factory,  &context,        &request,   &options,
                call.on_event, call.event_user, call.probe, &registration.runtime(),
                &writer};
  ai::AssistantMessage message = pump_events(pump);
  registration.end();
  return message;
}

std::optional<ai::AssistantMessage> run_alone(const StreamCall& call, const ai::Request& request,
                                              const ai::StreamOptions& options,
                                              HostEventWriter& writer) {
  // Declared before the loop so that it is destroyed after it, which also holds when pump_events
  // throws and the reset below is skipped.
  ProviderContext one_call;
  auto runtime = http::Loop::create();
  if (!runtime) return std::nullopt;
  PumpCall pump{call.factory,    &one_call,  &request,       &options, call.on_event,
                call.event_user, call.probe, runtime->get(), &writer};
  ai::AssistantMessage message = pump_events(pump);
  runtime->reset();  // tasks left on it are dropped before the context goes
  return message;
}

abi::StreamResult handle(const StreamCall& call) {
  const abi::HostStr record{call.request, call.request_len};
  const std::string_view text = host_utf8_or_fault(&record);
  auto request = ai::read_request(text);
  if (!request) return abi::kStreamBadRequest;
  const ai::StreamOptions options = parse_stream_options(request->options);

  // One writer for the events and the final message: the message's long
  // texts are escaped once for both.
  HostEventWriter writer;
  ai::AssistantMessage message;
  if (call.user != nullptr) {
    message =
        run_in_context(*static_cast<ProviderContext*>(call.user), call, *request, options, writer);
  } else {
    auto alone = run_alone(call, *request, options, writer);
    // Without a loop nothing was pumped, so call.out is left unwritten.
    if (!alone) return abi::kStreamFault;
    message = std::move(*alone);
  }

  try {
    *call.out = writer.write_message(message);
  } catch (const std::exception&) {
    // A standard exception from the writer, such as its logic_error for an unexpected form, leaves
    // here as a ProviderFault that names the step.
    throw ProviderFault("assistant message JSON");
  }
  return abi::kStreamRan;
}

}  // namespace

abi::StreamResult stream_handler(const StreamCall& call) noexcept {
  // With nowhere to put the final message, the call is refused before the request is read.
  if (call.out == nullptr) return abi::kStreamBadRequest;
  return reported("stream handler", abi::kStreamFault, [&] { return handle(call); });
}

abi::StreamResult stream_trampoline(ProviderFactory factory, void* user, const char* request,
                                    uint64_t request_len, abi::QelEventCallback on_event,
                                    void* event_user, const abi::CancelProbe* probe,
                                    abi::HostStr* out) noexcept {
  // The braces fill StreamCall by position, so this order must follow its fields.
  return stream_handler(
      StreamCall{factory, user, request, request_len, on_event, event_user, probe, out});
}

}  // namespace qel::sdk::provider
