// Each reading turns the text into characters that remember the bytes they
// were spelt with; a secret, read as it is, is then searched for among them
// by its prefix table (Knuth-Morris-Pratt), so that no text or secret can
// make the search quadratic.
#include "secret_spellings.hpp"

#include <algorithm>
#include <optional>

#include "qel/text/utf8.hpp"

namespace qel::ai {
namespace {

struct Spelt {
  char32_t value;
  std::size_t begin;
  std::size_t end;
};

// A byte that is no part of a character stands for itself, apart from
// every character.
constexpr char32_t kStrayByte = 0x110000;

std::optional<char32_t> short_escape(char letter) {
  switch (letter) {
    case '"':
      return U'"';
    case '\\':
      return U'\\';
    case '/':
      return U'/';
    case 'b':
      return U'\b';
    case 'f':
      return U'\f';
    case 'n':
      return U'\n';
    case 'r':
      return U'\r';
    case 't':
      return U'\t';
    default:
      return std::nullopt;
  }
}

std::optional<char32_t> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  char32_t value = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const char c = text[k];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<char32_t>(digit);
  }
  return value;
}

std::size_t backslashes_from(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && text[end] == '\\') ++end;
  return end;
}

// The escape whose backslashes run from `at` to `letter`: its character
// and where it ends.
std::optional<Spelt> escape_at(std::string_view text, std::size_t at, std::size_t letter,
                               bool nested) {
  if (letter >= text.size()) return std::nullopt;
  if (text[letter] != 'u') {
    const auto value = short_escape(text[letter]);
    if (!value) return std::nullopt;
    return Spelt{*value, at, letter + 1};
  }
  const auto unit = hex4(text, letter + 1);
  if (!unit) return std::nullopt;
  Spelt spelt{*unit, at, letter + 5};
  if (*unit >= 0xD800 && *unit <= 0xDBFF && spelt.end < text.size() && text[spelt.end] == '\\') {
    const std::size_t low_letter = nested ? backslashes_from(text, spelt.end) : spelt.end + 1;
    if (low_letter < text.size() && text[low_letter] == 'u') {
      const auto low = hex4(text, low_letter + 1);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        spelt.value = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
        spelt.end = low_letter + 5;
      }
    }
  }
  return spelt;
}

std::vector<Spelt> read(std::string_view text, Reading reading) {
  std::vector<Spelt> out;
  out.reserve(text.size());
  const bool nested = reading == Reading::NestedJson;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\\' && reading != Reading::AsIs) {
      // A run of backslashes is looked at once, so a long one costs its
      // length only.
      const std::size_t letter = nested ? backslashes_from(text, i) : i + 1;
      if (auto escape = escape_at(text, i, letter, nested)) {
        out.push_back(*escape);
        i = escape->end;
        continue;
      }
      for (const std::size_t end = nested ? letter : i + 1; i < end; ++i)
        out.push_back(Spelt{U'\\', i, i + 1});
      continue;
    }
    const text::Scalar c = text::decode_scalar(text, i);
    if (c.well_formed) {
      out.push_back(Spelt{c.value, i, i + c.length});
      i += c.length;
    } else {
      out.push_back(Spelt{kStrayByte + static_cast<unsigned char>(text[i]), i, i + 1});
      ++i;
    }
  }
  return out;
}

struct Occurrence {
  std::size_t start;  // in characters of the reading
  std::size_t secret;
  std::size_t length;
};

// Every occurrence of `secret`, overlapping ones too.
void occurrences(const std::vector<Spelt>& text, const std::u32string& secret, std::size_t index,
                 std::vector<Occurrence>& out) {
  const std::size_t m = secret.size();
  std::vector<std::size_t> border(m, 0);
  for (std::size_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && secret[i] != secret[k]) k = border[k - 1];
    if (secret[i] == secret[k]) ++k;
    border[i] = k;
  }
  for (std::size_t i = 0, k = 0; i < text.size(); ++i) {
    while (k > 0 && text[i].value != secret[k]) k = border[k - 1];
    if (text[i].value == secret[k]) ++k;
    if (k == m) {
      out.push_back(Occurrence{i + 1 - m, index, m});
      k = border[k - 1];
    }
  }
}

}  // namespace

std::vector<SecretSpan> find_secrets(std::string_view text,
                                     const std::vector<std::string_view>& secrets,
                                     Reading reading) {
  const std::vector<Spelt> chars = read(text, reading);
  std::vector<Occurrence> found;
  for (std::size_t index = 0; index < secrets.size(); ++index) {
    std::u32string secret;
    for (const Spelt& c : read(secrets[index], Reading::AsIs)) secret.push_back(c.value);
    if (!secret.empty()) occurrences(chars, secret, index, found);
  }
  std::sort(found.begin(), found.end(), [](const Occurrence& a, const Occurrence& b) {
    return a.start != b.start ? a.start < b.start : a.secret < b.secret;
  });
  std::vector<SecretSpan> spans;
  std::size_t next = 0;
  for (const Occurrence& o : found) {
    if (o.start < next) continue;
    spans.push_back(SecretSpan{chars[o.start].begin, chars[o.start + o.length - 1].end, o.secret});
    next = o.start + o.length;
  }
  return spans;
}

std::string replace_spans(std::string_view text, const std::vector<SecretSpan>& spans,
                          const std::function<std::string(std::size_t secret)>& replacement) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const SecretSpan& span : spans) {
    out.append(text.substr(at, span.begin - at));
    out += replacement(span.secret);
    at = span.end;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace qel::ai
