#pragma once
// The provider steps of harness scripts:
//   {"stream": PROVIDER, "request": {...} | "rawRequest": TEXT,
//    "cancelAfterMs": N, "abortAtEvent": N}
//   {"stream": PROVIDER, "model": ID, "prompt": TEXT, "baseUrl": URL, "options": {...}}
//     (the request is built from the provider's catalog model of that id, or
//     its first catalog model renamed, pointed at baseUrl when given)
//   {"shutdown": PROVIDER}, {"destroy": PROVIDER}
//   {"auth": REQUEST, "noReplySlot": BOOL} (script/auth_step.hpp)
// A stream writes {"providerEvent": EVENT} for each event as it arrives,
// then {"stream": PROVIDER, "result": N, "message": FINAL}. Contexts left
// at the end of a run are destroyed.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "qel/harness/host.hpp"
#include "qel/result.hpp"

namespace qel::harness::script {

struct ProviderStep {
  std::string action;  // "stream", "shutdown", "destroy" or "auth"
  std::string provider;
  std::optional<std::string> request;  // the whole text; else built from the fields below
  std::string model;
  std::string prompt;
  std::string base_url;
  Value options = Value::object();
  std::optional<uint64_t> cancel_after_ms;  // the probe answers cancel from then on
  std::optional<uint64_t> abort_at_event;   // the callback answers 1 to the n-th event (1-based)
  std::string auth_request;                 // auth: the request text
  bool no_reply_slot = false;               // auth: pass a null reply slot
};

// `kind` is the step's key; the place names the step in errors.
Result<ProviderStep> read_provider_step(const Value& item, const std::string& kind,
                                        const std::string& place);

Status perform_provider_step(Host& host, const ProviderStep& step,
                             const std::function<void(const Value&)>& line);

// Destroys every provider context the run left.
void finish_provider_steps(Host& host);

}  // namespace qel::harness::script
