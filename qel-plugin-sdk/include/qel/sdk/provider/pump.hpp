#pragma once
// The stream pump: carries one request from the factory to its final
// message, forwarding every non-terminal event to the host's callback while
// checking every 10 ms whether the request was cancelled. It never fails:
// every outcome is a final message.
#include "qel/ai/message.hpp"
#include "qel/ai/model.hpp"
#include "qel/ai/request.hpp"
#include "qel/ai/stream_options.hpp"
#include "qel/http/loop.hpp"
#include "qel/sdk/provider/abi.hpp"
#include "qel/sdk/provider/event_writer.hpp"
#include "qel/sdk/provider/provider.hpp"

namespace qel::sdk::provider {

inline constexpr std::string_view kRequestCancelled = "provider request was cancelled";

struct PumpCall {
  ProviderFactory factory = nullptr;
  ProviderContext* context = nullptr;  // passed to the factory only
  const ai::Request* request = nullptr;
  const ai::StreamOptions* options = nullptr;  // its token is tested and cancelled
  abi::QelEventCallback on_event = nullptr;
  void* event_user = nullptr;
  const abi::CancelProbe* probe = nullptr;
  http::Loop* runtime = nullptr;  // where the provider's tasks run
  // Writes the events; the caller writes the final message with it after.
  HostEventWriter* writer = nullptr;
};

// Runs on the calling thread; the host's callback and probe are called only
// here. A fault writing an event throws ProviderFault("provider event JSON").
ai::AssistantMessage pump_events(const PumpCall& call);

// The model's blank message: no content, zero usage, timestamp 0.
ai::AssistantMessage blank_message(const ai::Model& model, ai::StopReason reason,
                                   std::optional<std::string> error = std::nullopt);

}  // namespace qel::sdk::provider
