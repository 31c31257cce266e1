// The text of a failed transfer, as callers report it.
#include "qel/http/transfer.hpp"

namespace qel::http {

std::string TransferError::message() const {
  if (detail.empty() || detail == summary) return summary;
  return summary + ": " + detail;
}

}  // namespace qel::http
