// Each reading turns the text into characters that remember the bytes they
// were spelt with, one at a time; a secret, read as it is, is searched for
// among them by its prefix table (Knuth-Morris-Pratt), so that no text or
// secret can make the search quadratic, and the memory it takes is the
// secret's.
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

// The characters of a text in one reading, one at a time.
class Reader {
 public:
  Reader(std::string_view text, Reading reading) : text_(text), reading_(reading) {}

  std::optional<Spelt> next() {
    if (pending_backslashes_ > 0) {
      --pending_backslashes_;
      ++at_;
      return Spelt{U'\\', at_ - 1, at_};
    }
    if (at_ >= text_.size()) return std::nullopt;
    if (text_[at_] == '\\' && reading_ != Reading::AsIs) {
      // A run of backslashes is looked at once, so a long one costs its
      // length only.
      const bool nested = reading_ == Reading::NestedJson;
      const std::size_t letter = nested ? backslashes_from(text_, at_) : at_ + 1;
      if (auto escape = escape_at(text_, at_, letter, nested)) {
        at_ = escape->end;
        return escape;
      }
      pending_backslashes_ = (nested ? letter : at_ + 1) - at_;
      return next();
    }
    const text::Scalar c = text::decode_scalar(text_, at_);
    const std::size_t begin = at_;
    if (c.well_formed) {
      at_ += c.length;
      return Spelt{c.value, begin, at_};
    }
    ++at_;
    return Spelt{kStrayByte + static_cast<unsigned char>(text_[begin]), begin, at_};
  }

 private:
  std::string_view text_;
  Reading reading_;
  std::size_t at_ = 0;
  std::size_t pending_backslashes_ = 0;  // of a run that starts no escape
};

// Every occurrence of `secret` (as byte spans), overlapping ones too. Only
// the starts of the last characters the secret could span are kept.
void occurrences(std::string_view text, Reading reading, const std::u32string& secret,
                 std::size_t index, std::vector<SecretSpan>& out) {
  const std::size_t m = secret.size();
  std::vector<std::size_t> border(m, 0);
  for (std::size_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && secret[i] != secret[k]) k = border[k - 1];
    if (secret[i] == secret[k]) ++k;
    border[i] = k;
  }
  std::vector<std::size_t> starts(m, 0);  // by character number modulo m
  Reader reader(text, reading);
  std::size_t k = 0;
  for (std::size_t i = 0;; ++i) {
    const std::optional<Spelt> c = reader.next();
    if (!c) return;
    starts[i % m] = c->begin;
    while (k > 0 && c->value != secret[k]) k = border[k - 1];
    if (c->value == secret[k]) ++k;
    if (k == m) {
      out.push_back(SecretSpan{starts[(i + 1) % m], c->end, index});
      k = border[k - 1];
    }
  }
}

}  // namespace

std::vector<SecretSpan> find_secrets(std::string_view text,
                                     const std::vector<std::string_view>& secrets,
                                     Reading reading) {
  std::vector<SecretSpan> found;
  for (std::size_t index = 0; index < secrets.size(); ++index) {
    std::u32string secret;
    Reader reader(secrets[index], Reading::AsIs);
    while (const auto c = reader.next()) secret.push_back(c->value);
    if (!secret.empty()) occurrences(text, reading, secret, index, found);
  }
  std::sort(found.begin(), found.end(), [](const SecretSpan& a, const SecretSpan& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.secret < b.secret;
  });
  std::vector<SecretSpan> spans;
  std::size_t next = 0;
  for (const SecretSpan& span : found) {
    if (span.begin < next) continue;
    spans.push_back(span);
    next = span.end;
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
