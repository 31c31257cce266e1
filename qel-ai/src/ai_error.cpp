/*
 * Turns an error into its display text: a prefix chosen by the kind, then the message unchanged.
 */
#include "ai_error.hpp"

namespace qel::ai {

// Appends without clearing, so text the sink already holds stays in front.
void format_ai_error(const AiError& error, std::string& sink) {
  switch (error.kind) {
    case AiError::Kind::HttpError:
      sink += "http error";
      if (error.status) {
        sink += ' ';
        sink += std::to_string(*error.status);
      }
      sink += ": ";
      break;
    case AiError::Kind::SseError:
      sink += "sse error: ";
      break;
    case AiError::Kind::AuthError:
      sink += "auth error: ";
      break;
    case AiError::Kind::AbortError:
      sink += "abort error: ";
      break;
    case AiError::Kind::SchemaError:
      sink += "schema error: ";
      break;
    case AiError::Kind::ProviderError:
      sink += "provider error [";
      sink += error.code;
      sink += "]: ";
      break;
    case AiError::Kind::UsageError:
      sink += "usage error: ";
      break;
  }
  // Each case breaks out of the switch to reach this line; an empty message leaves just the prefix
  // with its trailing space.
  sink += error.message;
}

std::string format_ai_error(const AiError& error) {
  std::string text;
  format_ai_error(error, text);
  return text;
}

}  // namespace qel::ai
