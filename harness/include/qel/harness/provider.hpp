#pragma once
// The provider side of the stand-in host: what provider plug-ins registered
// through the five provider slots (lifecycle contexts, catalogs, stream
// handlers of both forms, sign-in handlers), stream calls with an event
// callback and a cancel probe, and the two lifecycle calls.
//
// Every event text and final message the plug-in hands over is copied and
// given back at once through the free_result registered with its handler
// (the copy of an event lives only as long as the caller asks);
// a record that cannot be read is reported as a breach of the Host.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/harness/host.hpp"
#include "qel/result.hpp"

namespace qel::harness {

struct ProviderRegistration {
  std::string id;
  std::string base_url;
  std::string api;
  int form = 2;  // which register_provider slot: 1 or 2
  void* user = nullptr;
  uint32_t status = 0;
  std::string plugin;
};

struct LifecycleRegistration {
  void* ctx = nullptr;
  uint32_t status = 0;
  std::string plugin;
};

struct StreamRequest {
  std::string request;  // the request text, byte for byte
  // Told of each event text as it arrives; its answer goes back to the
  // plug-in (non-zero asks to abort). Empty: the callback is still passed
  // and answers 0, unless `no_callback`. The text is valid for the call
  // only: without `keep_events` it is the plug-in's own buffer.
  std::function<int32_t(std::string_view event_json)> on_event;
  bool no_callback = false;
  // Asked by the plug-in's probe; non-zero means cancel. Empty: no probe.
  std::function<int32_t()> cancel_probe;
  bool null_out = false;  // pass a null out slot
  // Whether StreamOutcome::events keeps each event text. A caller that
  // reads the texts as they come (in `on_event`) leaves it false, so that
  // a long stream costs the host no memory that grows with it.
  bool keep_events = true;
};

struct StreamOutcome {
  int32_t result = 0;
  bool out_written = false;
  std::string final_message;        // the out text, when written
  std::vector<std::string> events;  // every event text, in order, when kept
};

// What one call of the sign-in handler gave.
struct AuthOutcome {
  uint32_t result = 0;
  bool reply_written = false;
  std::string reply;  // the reply text, when written
};

class ProviderHost {
 public:
  explicit ProviderHost(Host& host);

  std::vector<ProviderRegistration> providers() const;
  std::vector<LifecycleRegistration> lifecycles() const;
  std::vector<std::string> catalogs() const;       // each declare_catalog text
  std::vector<std::string> auth_handlers() const;  // each sign-in handler's info text

  // Calls the stream handler the provider `id` registered (the first one the
  // host accepted), on this thread. Blocks until the handler returns.
  Result<StreamOutcome> stream(const std::string& id, const StreamRequest& request) const;

  // Calls the first sign-in handler the host accepted with `request` (bytes
  // as given), on this thread; `no_reply_slot` passes a null reply slot.
  // The reply buffer is copied and given back through the handler's
  // free_result.
  Result<AuthOutcome> auth(const std::string& request, bool no_reply_slot = false) const;

  // The lifecycle callbacks of the context the provider registered with.
  Status shutdown(const std::string& id) const;
  Status destroy(const std::string& id) const;
  // Destroys every context not destroyed yet, in registration order.
  void destroy_all() const;

 private:
  Host& host_;
};

}  // namespace qel::harness
