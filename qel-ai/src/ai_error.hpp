#pragma once
// The streaming client's error: seven kinds with fixed display texts. A
// failed stream shows the display as its final message's errorMessage.
#include <cstdint>
#include <optional>
#include <string>

namespace qel::ai {

struct AiError {
  enum class Kind {
    HttpError,      // a rejected response (with its status), a transport failure, a time-out
    SseError,       // reading the event stream of an accepted response failed
    AuthError,      // not created by this client
    AbortError,     // the caller cancelled
    SchemaError,    // not created by this client
    ProviderError,  // a failure named by a short code
    UsageError,     // not created by this client
  };

  Kind kind = Kind::HttpError;
  std::string message;
  std::optional<uint16_t> status;  // HttpError only
  std::string code;                // ProviderError only
  // HttpError only: the message is the head of a longer body, cut at the
  // bound of what is kept.
  bool message_cut = false;

  static AiError http(std::optional<uint16_t> status, std::string message) {
    return {Kind::HttpError, std::move(message), status, {}, false};
  }
  static AiError sse(std::string message) {
    return {Kind::SseError, std::move(message), {}, {}, false};
  }
  static AiError abort(std::string message) {
    return {Kind::AbortError, std::move(message), {}, {}, false};
  }
  static AiError provider(std::string code, std::string message) {
    return {Kind::ProviderError, std::move(message), {}, std::move(code), false};
  }

  friend bool operator==(const AiError&, const AiError&) = default;
};

// "http error 429: ...", "http error: ...", "sse error: ...", "auth error: ...",
// "abort error: ...", "schema error: ...", "provider error [code]: ...",
// "usage error: ..."; the fields inserted as they are.
void format_ai_error(const AiError& error, std::string& sink);
std::string format_ai_error(const AiError& error);

}  // namespace qel::ai
