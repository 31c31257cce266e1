#pragma once
// One request run to its end while the calling thread waits: the response
// head, the body up to a cap, and how the exchange ended. For callers that
// work synchronously (a tool's poll); never call it on the loop's thread.
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qel/http/loop.hpp"

namespace qel::http {

struct Exchange {
  std::optional<ResponseHead> head;  // set once the response head arrived
  std::string body;                  // at most the cap
  bool body_capped = false;          // the body reached the cap: reading stopped there
  TransferOutcome outcome;           // Stopped when the cap stopped it
};

Exchange exchange(Loop& loop, std::shared_ptr<const Client> client, Request request,
                  size_t body_cap = std::numeric_limits<size_t>::max());

// The web tools' wording of a failed exchange of `url`: "builder error",
// "error following redirect", "request or response body error" (after the
// head) or "error sending request", then " for url (<url>)", and for the
// last two ": " and the layer's message.
std::string client_error_text(const TransferError& error, bool head_arrived, std::string_view url);

}  // namespace qel::http
