#pragma once
// Domain to ASCII by UTS #46 with the URL Standard's settings, over ICU.
#include <optional>
#include <string>
#include <string_view>

namespace qel::http {

// The ASCII form of a UTF-8 domain, or none when IDNA processing fails or
// leaves nothing.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace qel::http
