#pragma once
// libcurl's process-wide set-up, made once before the first transfer.
#include "qel/result.hpp"

namespace qel::http {

// curl_global_init, once per process; later calls give the first answer.
Status ensure_curl_global();

}  // namespace qel::http
