// The text of a failed transfer, as callers report it.
#include "qel/http/transfer.hpp"
#include "qel/text/utf8.hpp"

namespace qel::http {

std::string coded_body_refusal(std::string_view coding) {
  return "response body uses content coding " + text::utf8_lossy(coding) +
         ", which was not asked for and is not decoded";
}

std::string TransferError::message() const {
  if (detail.empty() || detail == summary) return summary;
  return summary + ": " + detail;
}

}  // namespace qel::http
