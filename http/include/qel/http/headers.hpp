#pragma once
// Header lists as requests send them and responses deliver them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/result.hpp"

namespace qel::http {

struct Header {
  std::string name;
  std::string value;

  friend bool operator==(const Header&, const Header&) = default;
};

// In the order sent or received; a name may repeat.
using Headers = std::vector<Header>;

// The first header of that name, ASCII case ignored; null when none.
const std::string* find_header(const Headers& headers, std::string_view name);

// The first content coding other than identity that a response names, over
// every Content-Encoding header (each a comma list, codings compared in any
// ASCII case); none for an identity body.
std::optional<std::string> content_coding(const Headers& headers);

// A header name is an HTTP token (letters, digits and !#$%&'*+-.^_`|~, at
// least one); a value holds no CR, LF or NUL. The failure names the header
// but never repeats a value, which may hold a credential.
Status check_header(const Header& header);

}  // namespace qel::http
