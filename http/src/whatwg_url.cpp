// The parser keeps to the URL Standard's states, folded into a few
// functions: input clean-up, scheme, authority, host, path, query and
// fragment, each percent-encoded with its own set.
#include "qel/http/whatwg_url.hpp"

#include <algorithm>
#include <cstdint>

#include "idna.hpp"
#include "qel/text/utf8.hpp"

namespace qel::http {
namespace {

// Parses a URL, alone or against a base, into a record of encoded parts and then writes the
// normalised text from them. The input is cleaned and its scheme read first, because slashes, host
// rules, encode sets and default ports all depend on whether the scheme is special. Each later
// step takes its piece off the front or back of a string view and hands on the rest: authority,
// then fragment and query, then path. Path segments are kept in a list so that dot segments can
// remove earlier ones, and serialising comes last, once every part is set. Failures return one of
// the fixed messages below.
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidIdn = "invalid international domain name";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";
constexpr std::string_view kOverflow = "URLs more than 4 GB are not supported";

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Controls, DEL and every byte above it are encoded in all sets, so a non-ASCII character is
// escaped byte by byte. '%' is in none of them: an escape already in the input, such as "%20",
// stays as it is instead of becoming "%2520".
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case EncodeSet::C0:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

void encode_into(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
}

std::string encoded(std::string_view text, EncodeSet set) {
  std::string out;
  encode_into(out, text, set);
  return out;
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
// Gives -1 for a character that is no hex digit; callers must test for it before using the value.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must be inside the text, so a broken escape such as "%4" or "%zz" is copied as
    // written. Output is not read again: "%2541" gives "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size() + 0 && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool is_slash(char c, bool special) {
  return c == '/' || (special && c == '\\');
}

// ---- hosts

bool forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// A '%' still present after decoding would make the host ambiguous, so domains refuse it, while
// opaque hosts, which are not decoded, may hold it.
bool forbidden_domain_code_point(unsigned char c) {
  return forbidden_host_code_point(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// One part of an IPv4 address in decimal, octal ("0" prefix) or hex ("0x").
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    // "0x" alone leaves no digits and so counts as 0. A lone "0" misses both prefix branches and
    // is read as decimal.
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  uint64_t value = 0;
  for (const char c : part) {
    const int digit = hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    // The cap stops long digit strings from overflowing 64 bits. It lies above the largest limit
    // in parse_ipv4, 2^32, so a capped number is still refused there.
    value = std::min<uint64_t>(value * radix + digit, uint64_t{1} << 40);
  }
  return value;
}

// Gives at least one part, an empty one for empty text, so callers may use back() without a check.
// Empty parts between dots are kept.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t begin = 0;
  while (true) {
    const size_t dot = text.find('.', begin);
    parts.push_back(text.substr(begin, dot == std::string_view::npos ? dot : dot - begin));
    if (dot == std::string_view::npos) break;
    begin = dot + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Digits alone are enough, even where they form no valid number: "a.09" is sent to the IPv4
  // parser and fails there, instead of passing as a domain name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
         (last[1] == 'x' || last[1] == 'X');
}

std::optional<uint32_t> parse_ipv4(std::string_view text) {
  std::vector<std::string_view> parts = split_dots(text);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (const std::string_view part : parts) {
    auto number = ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all the bytes the others leave. In "127.1" there are two numbers, so the
  // last may be up to 2^24 - 1, and the result is 127 << 24 plus 1, or 127.0.0.1.
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(address);
}

std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  size_t p = 0;
  // Past the end this gives -1, which no byte can equal because bytes are read as unsigned. That
  // lets the parser look ahead without bounds checks.
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" itself takes up one zero piece, and `compress` remembers the index just after it,
    // where the pieces to be moved to the end begin.
    compress = ++piece;
  }
  while (at(p) != -1) {
    // Tested before anything is stored, so `piece` is a valid index whenever the array is written
    // below.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0;
    int length = 0;
    // A piece has at most four digits; a fifth stops this loop and is refused below as a character
    // that is neither ':' nor the end.
    while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + hex_value(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex were the first decimal number of an embedded IPv4 address, so
      // they are read again. It needs two pieces, hence the limit of 6 on the index.
      p -= length;
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          const int digit = at(p) - '0';
          if (v4 == -1) {
            v4 = digit;
          } else if (v4 == 0) {
            // A zero followed by another digit is refused: "0" is accepted, "01" is not.
            return std::nullopt;
          } else {
            v4 = v4 * 10 + digit;
          }
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share a piece: 1 then 2 give 0x0102. The index moves on after the
        // second and the fourth.
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon may not end the address. In "1::" the second colon is still ahead here, so
      // that form passes.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces after "::" to the end, last one first, and zeros take their place. For
    // "1::2" the 2 was stored at index 2 with `compress` 2 and `piece` 3, so one swap puts it at
    // index 7.
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialise_ipv4(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

std::string serialise_ipv6(const std::array<uint16_t, 8>& address) {
  int best = -1;
  // Starting at 1 means that a single zero piece is not shortened, and the strict comparison below
  // picks the first of equally long runs.
  int best_length = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best = i;
      best_length = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // A piece before the run has already written its own colon, so one more completes the "::";
      // only a run at the very start must write both. 1:0:0:0:0:0:0:2 comes out as "[1::2]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    uint16_t value = address[i];
    do {
      piece.insert(piece.begin(), kHex[value & 0xf]);
      value >>= 4;
    } while (value != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

Status parse_host(std::string_view text, bool special, WhatwgUrl& url) {
  if (!text.empty() && text.front() == '[') {
    // A lone "[" fails here, which keeps the length minus 2 below from wrapping round.
    if (text.back() != ']') return fail(std::string(kInvalidIpv6));
    auto address = parse_ipv6(text.substr(1, text.size() - 2));
    if (!address) return fail(std::string(kInvalidIpv6));
    url.host_kind = HostKind::Ipv6;
    url.ipv6 = *address;
    url.host = serialise_ipv6(*address);
    return ok_status();
  }
  // Hosts of other schemes are neither decoded nor lower-cased: they are checked as written and
  // only controls and non-ASCII bytes are escaped.
  if (!special) {
    for (const char c : text) {
      if (forbidden_host_code_point(static_cast<unsigned char>(c)))
        return fail(std::string(kInvalidDomainCharacter));
    }
    url.host_kind = text.empty() ? HostKind::Empty : HostKind::Opaque;
    url.host = encoded(text, EncodeSet::C0);
    return ok_status();
  }
  // Decoding comes before the domain conversion so that escaped and plain spellings of a name meet
  // in one form.
  const std::string domain = text::utf8_lossy(percent_decode(text));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return fail(std::string(kInvalidIdn));
  // The check must follow decoding and conversion, since both can bring forth delimiters: "a%2Fb"
  // holds a '/' only by now.
  for (const char c : *ascii) {
    if (forbidden_domain_code_point(static_cast<unsigned char>(c)))
      return fail(std::string(kInvalidDomainCharacter));
  }
  if (ends_in_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return fail(std::string(kInvalidIpv4));
    url.host_kind = HostKind::Ipv4;
    url.ipv4 = *address;
    url.host = serialise_ipv4(*address);
    return ok_status();
  }
  url.host_kind = HostKind::Domain;
  url.host = std::move(*ascii);
  return ok_status();
}

// ---- the parts after the scheme

bool single_dot(std::string_view s) {
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && lower(s[2]) == 'e');
}

bool double_dot(std::string_view s) {
  if (s == "..") return true;
  // The buffer tested here is already encoded, but as '%' is left alone, dots written as "%2e" or
  // "%2E" can still be recognised.
  std::string folded(s);
  for (char& c : folded) c = lower(c);
  return folded == ".%2e" || folded == "%2e." || folded == "%2e%2e";
}

// The path state over `text` (the path without query and fragment, its
// leading slash already taken), appending to `segments`.
bool drive_letter(const std::string& segment) {
  return segment.size() == 2 && is_alpha(segment[0]) && segment[1] == ':';
}

void parse_path_segments(std::vector<std::string>& segments, std::string_view text, bool special,
                         bool file) {
  std::string buffer;
  // The loop runs one step past the last character so that the final segment is closed by the same
  // code as those that end at a slash.
  for (size_t i = 0;; ++i) {
    const bool end = i == text.size();
    if (end || is_slash(text[i], special)) {
      if (double_dot(buffer)) {
        // A file URL keeps its drive letter.
        if (!segments.empty() && !(file && segments.size() == 1 && drive_letter(segments[0])))
          segments.pop_back();
        // A path ending in a dot segment names a directory, so an empty last segment gives it a
        // trailing slash: "a/b/.." leaves "a" and "", written "/a/".
        if (end) segments.emplace_back();
      } else if (single_dot(buffer)) {
        if (end) segments.emplace_back();
      } else {
        segments.push_back(std::move(buffer));
      }
      // The buffer may just have been moved from; clearing gives it a known state for the next
      // segment.
      buffer.clear();
      if (end) return;
      continue;
    }
    encode_into(buffer, text.substr(i, 1), EncodeSet::Path);
  }
}

// The path start state: one leading slash is taken; an empty path of a
// special URL is "/".
void parse_path(WhatwgUrl& url, std::string_view text) {
  if (!text.empty() && is_slash(text.front(), url.special)) {
    text.remove_prefix(1);
  } else if (text.empty() && !url.special) {
    return;
  }
  parse_path_segments(url.segments, text, url.special, url.scheme == "file");
}

// Splits "path?query#fragment" and sets query and fragment.
std::string_view take_query_and_fragment(WhatwgUrl& url, std::string_view rest) {
  // The fragment is cut off first because it may hold a '?', which must not start a query: "a#b?c"
  // has the fragment "b?c" and no query.
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = encoded(rest.substr(hash + 1), EncodeSet::Fragment);
    rest = rest.substr(0, hash);
  }
  const size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = encoded(rest.substr(question + 1),
                        url.special ? EncodeSet::SpecialQuery : EncodeSet::Query);
    rest = rest.substr(0, question);
  }
  return rest;
}

// The authority up to its end; returns what follows it.
Result<std::string_view> parse_authority(WhatwgUrl& url, std::string_view rest) {
  size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end], url.special) && rest[end] != '?' &&
         rest[end] != '#')
    ++end;
  std::string_view authority = rest.substr(0, end);
  // The last '@' divides userinfo from host, and earlier ones are escaped: "u@v:p@h" gives user
  // "u%40v", password "p" and host "h".
  const size_t at_sign = authority.rfind('@');
  if (at_sign != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at_sign);
    const size_t colon = userinfo.find(':');
    url.username = encoded(userinfo.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos)
      url.password = encoded(userinfo.substr(colon + 1), EncodeSet::Userinfo);
    authority.remove_prefix(at_sign + 1);
    if (authority.empty()) return fail(std::string(kEmptyHost));
  }
  size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    // Colons inside brackets belong to an IPv6 address, so only one outside them starts the port.
    if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  const std::string_view host = authority.substr(0, colon);
  if (host.empty() && url.special && url.scheme != "file") return fail(std::string(kEmptyHost));
  if (host.empty() && colon != std::string_view::npos) return fail(std::string(kEmptyHost));
  if (host.empty() && url.scheme == "file") {
    url.host_kind = HostKind::Empty;
  } else if (auto parsed = parse_host(host, url.special, url); !parsed) {
    return std::move(parsed).take_error();
  }
  if (url.scheme == "file" && url.host == "localhost") {
    url.host.clear();
    url.host_kind = HostKind::Empty;
  }
  if (colon != std::string_view::npos) {
    const std::string_view digits = authority.substr(colon + 1);
    if (!std::all_of(digits.begin(), digits.end(), is_digit))
      return fail(std::string(kInvalidPort));
    if (!digits.empty()) {
      uint32_t port = 0;
      for (const char c : digits) {
        port = port * 10 + static_cast<uint32_t>(c - '0');
        // Testing after each digit keeps the number small enough that it cannot overflow, however
        // many digits or leading zeros there are.
        if (port > 65535) return fail(std::string(kInvalidPort));
      }
      if (special_default_port(url.scheme) != port) url.port = static_cast<uint16_t>(port);
    }
  }
  return rest.substr(end);
}

void serialise(WhatwgUrl& url) {
  // An opaque path was stored directly by the parser and has no segments; rebuilding it from them
  // would erase it.
  if (!url.opaque_path) {
    url.path.clear();
    for (const std::string& segment : url.segments) url.path += "/" + segment;
  }
  std::string out = url.scheme + ":";
  if (url.host_kind != HostKind::None) {
    out += "//";
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) out += ":" + url.password;
      out += "@";
    }
    out += url.host;
    if (url.port) out += ":" + std::to_string(*url.port);
  } else if (!url.opaque_path && url.segments.size() > 1 && url.segments[0].empty()) {
    // Without a host, a path that begins with an empty segment would start with "//" and be read
    // back as an authority. The prefix goes into `href` only, not into `path`.
    out += "/.";
  }
  out += url.path;
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  url.href = std::move(out);
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// A reference without its own authority read against `base`.
Result<WhatwgUrl> parse_relative(std::string_view rest, const WhatwgUrl& base) {
  WhatwgUrl url;
  url.scheme = base.scheme;
  url.special = base.special;
  // Two slashes bring a new authority, so nothing but the scheme comes from the base.
  if (!rest.empty() && is_slash(rest.front(), url.special) && rest.size() > 1 &&
      is_slash(rest[1], url.special)) {
    rest.remove_prefix(2);
    if (url.special) {
      while (!rest.empty() && is_slash(rest.front(), true)) rest.remove_prefix(1);
    }
    auto after = parse_authority(url, rest);
    if (!after) return std::move(after).take_error();
    parse_path(url, take_query_and_fragment(url, *after));
    serialise(url);
    return url;
  }
  url.username = base.username;
  url.password = base.password;
  url.host_kind = base.host_kind;
  url.host = base.host;
  url.ipv4 = base.ipv4;
  url.ipv6 = base.ipv6;
  url.port = base.port;
  if (!rest.empty() && is_slash(rest.front(), url.special)) {
    parse_path(url, take_query_and_fragment(url, rest));
    serialise(url);
    return url;
  }
  url.segments = base.segments;
  const std::string_view path = take_query_and_fragment(url, rest);
  // An empty reference or a bare "#f" keeps the base's query, while "?q" replaces it. The base's
  // fragment is not carried over in any case.
  if (path.empty()) {
    if (!rest.empty() && rest.front() == '#') url.query = base.query;
    if (rest.empty()) url.query = base.query;
  } else {
    // The base's last segment is what the reference replaces: "c" against "/a/b" gives "/a/c".
    if (!url.segments.empty()) url.segments.pop_back();
    parse_path_segments(url.segments, path, url.special, url.scheme == "file");
  }
  serialise(url);
  return url;
}

}  // namespace

std::optional<uint16_t> special_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

Result<WhatwgUrl> parse_whatwg_url(std::string_view input, const WhatwgUrl* base) {
  if (input.size() > UINT32_MAX) return fail(std::string(kOverflow));
  auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && c0_or_space(input.back())) input.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(input.size());
  for (const char c : input) {
    // Tabs and line breaks are removed from the middle too, before the scheme is looked for, so
    // one inside "ht\ntp:" does no harm.
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  // From here on the text is well-formed UTF-8. The views taken below point into `cleaned`, so it
  // must stay unchanged until parsing ends.
  cleaned = text::utf8_lossy(cleaned);
  std::string_view text = cleaned;

  size_t colon = std::string_view::npos;
  if (!text.empty() && is_alpha(text.front())) {
    size_t i = 1;
    while (i < text.size() && (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' ||
                               text[i] == '-' || text[i] == '.'))
      ++i;
    // Without a colon right after the scheme characters, the text has no scheme and can only be a
    // relative reference.
    if (i < text.size() && text[i] == ':') colon = i;
  }
  if (colon == std::string_view::npos) {
    if (base == nullptr) return fail(std::string(kRelativeWithoutBase));
    if (base->opaque_path) return fail(std::string(kRelativeWithoutBase));
    return parse_relative(text, *base);
  }

  WhatwgUrl url;
  for (size_t i = 0; i < colon; ++i) url.scheme += lower(text[i]);
  url.special = is_special_scheme(url.scheme);
  std::string_view rest = text.substr(colon + 1);

  // "http:x" against an http base is a relative reference, not a host named "x"; without such a
  // base it falls to the next branch and is one.
  if (url.special && base != nullptr && base->scheme == url.scheme &&
      !(!rest.empty() && is_slash(rest.front(), true))) {
    return parse_relative(rest, *base);
  }
  if (url.special && url.scheme != "file") {
    while (!rest.empty() && is_slash(rest.front(), true)) rest.remove_prefix(1);
    auto after = parse_authority(url, rest);
    if (!after) return std::move(after).take_error();
    parse_path(url, take_query_and_fragment(url, *after));
  } else if (rest.size() >= 2 && is_slash(rest[0], url.special) && is_slash(rest[1], url.special)) {
    rest.remove_prefix(2);
    if (url.scheme == "file") url.host_kind = HostKind::Empty;
    auto after = parse_authority(url, rest);
    if (!after) return std::move(after).take_error();
    parse_path(url, take_query_and_fragment(url, *after));
  } else if (url.scheme == "file") {
    url.host_kind = HostKind::Empty;
    parse_path(url, take_query_and_fragment(url, rest));
  } else if (!rest.empty() && rest.front() == '/') {
    parse_path(url, take_query_and_fragment(url, rest));
  } else {
    // What is left has neither authority nor leading slash, as in "mailto:a@b"; its path is kept
    // as one string, with dots and slashes left alone.
    url.opaque_path = true;
    const std::string_view path = take_query_and_fragment(url, rest);
    url.path = encoded(path, EncodeSet::C0);
  }
  serialise(url);
  return url;
}

}  // namespace qel::http
