// Each reading turns the text into characters that remember the bytes they
// were spelt with, one at a time; a secret, read as it is, is searched for
// among them by its prefix table (Knuth-Morris-Pratt), so that no text or
// secret can make the search quadratic, and the memory it takes is the
// secret's.
#include "secret_spellings.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "qel/text/utf8.hpp"

namespace qel::http {
namespace {

struct Spelt {
  char32_t value;
  std::size_t begin;
  std::size_t end;
};

// A byte that is no part of a character stands for itself, apart from
// every character.
constexpr char32_t kStrayByte = 0x110000;

std::optional<char32_t> short_escape(char32_t letter) {
  constexpr std::pair<char32_t, char32_t> kEscapes[] = {
      {U'"', U'"'},  {U'\\', U'\\'}, {U'/', U'/'},  {U'b', U'\b'},
      {U'f', U'\f'}, {U'n', U'\n'},  {U'r', U'\r'}, {U't', U'\t'}};
  for (const auto& [written, meant] : kEscapes) {
    if (letter == written) return meant;
  }
  return std::nullopt;
}

std::optional<char32_t> hex_digit(char32_t c) {
  if (c >= U'0' && c <= U'9') return c - U'0';
  if (c >= U'a' && c <= U'f') return c - U'a' + 10;
  if (c >= U'A' && c <= U'F') return c - U'A' + 10;
  return std::nullopt;
}

bool is_word(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
         c == U'_';
}

// The bytes after a backslash, one character each: an escape's letter and
// digits are ASCII.
class ByteSource {
 public:
  ByteSource(std::string_view text, std::size_t at) : text_(text), at_(at) {}
  std::optional<Spelt> next() {
    if (at_ >= text_.size()) return std::nullopt;
    ++at_;
    return Spelt{static_cast<unsigned char>(text_[at_ - 1]), at_ - 1, at_};
  }

 private:
  std::string_view text_;
  std::size_t at_;
};

// An escape read after its first backslash: the character it spells, or
// none for one that is no escape, or one the end of the text broke off.
struct EscapeRead {
  std::optional<Spelt> spelt;
  bool unfinished = false;
};

// Reads the rest of an escape from `source`, whose first backslash began at
// `begin`. With `runs`, a run of backslashes counts as one, as a JSON text
// quoted in others doubles them. On success `source` stands after the
// escape; otherwise it is left anywhere.
template <class Source>
EscapeRead read_escape(Source& source, std::size_t begin, bool runs) {
  std::optional<Spelt> letter = source.next();
  while (runs && letter && letter->value == U'\\') letter = source.next();
  if (!letter) return {std::nullopt, true};
  if (letter->value != U'u') {
    const auto value = short_escape(letter->value);
    if (!value) return {};
    return {Spelt{*value, begin, letter->end}, false};
  }
  const auto unit = [&source](std::size_t& end) -> EscapeRead {
    char32_t value = 0;
    for (int k = 0; k < 4; ++k) {
      const std::optional<Spelt> c = source.next();
      if (!c) return {std::nullopt, true};
      const auto digit = hex_digit(c->value);
      if (!digit) return {};
      value = value * 16 + *digit;
      end = c->end;
    }
    return {Spelt{value, 0, 0}, false};
  };
  std::size_t end = 0;
  const EscapeRead high = unit(end);
  if (!high.spelt) return high;
  Spelt spelt{high.spelt->value, begin, end};
  if (spelt.value < 0xD800 || spelt.value > 0xDBFF) return {spelt, false};
  // A high surrogate takes the low one that follows as its partner.
  const Source after_high = source;
  std::optional<Spelt> c = source.next();
  bool backslash = false;
  while (c && c->value == U'\\' && (runs || !backslash)) {
    backslash = true;
    c = source.next();
  }
  // The text ended where the partner had begun.
  if (backslash && !c) return {std::nullopt, true};
  if (backslash && c->value == U'u') {
    const EscapeRead low = unit(end);
    if (low.unfinished) return low;
    if (low.spelt && low.spelt->value >= 0xDC00 && low.spelt->value <= 0xDFFF) {
      spelt.value = 0x10000 + ((spelt.value - 0xD800) << 10) + (low.spelt->value - 0xDC00);
      spelt.end = end;
      return {spelt, false};
    }
  }
  source = after_high;
  return {spelt, false};
}

// One level of a text: its bytes as they stand, or as JSON string escapes
// spell them. In a cut text the reading stops at an escape the cut broke
// off.
class LevelReader {
 public:
  LevelReader(std::string_view text, bool escapes, TextEnd end)
      : text_(text), escapes_(escapes), cut_(end == TextEnd::Cut) {}

  std::optional<Spelt> next() {
    if (at_ >= text_.size()) return std::nullopt;
    const std::size_t begin = at_;
    if (escapes_ && text_[at_] == '\\') {
      ByteSource source(text_, at_ + 1);
      const EscapeRead escape = read_escape(source, begin, false);
      if (escape.spelt) {
        at_ = escape.spelt->end;
        return escape.spelt;
      }
      if (escape.unfinished && cut_) {
        at_ = text_.size();
        return std::nullopt;
      }
      ++at_;
      return Spelt{U'\\', begin, at_};
    }
    const text::Scalar c = text::decode_scalar(text_, at_);
    if (c.well_formed) {
      at_ += c.length;
      return Spelt{c.value, begin, at_};
    }
    ++at_;
    return Spelt{kStrayByte + static_cast<unsigned char>(text_[begin]), begin, at_};
  }

 private:
  std::string_view text_;
  bool escapes_;
  bool cut_;
  std::size_t at_ = 0;
};

// A JSON text quoted inside others: the escapes of one level read first,
// then the escapes their characters spell, so that a backslash written
// "\\" or "\u005c", and letters and digits escaped themselves, all serve.
class NestedReader {
 public:
  NestedReader(std::string_view text, TextEnd end)
      : level_(text, true, end), cut_(end == TextEnd::Cut) {}

  std::optional<Spelt> next() {
    if (stopped_) return std::nullopt;
    if (plain_left_ > 0) {
      --plain_left_;
      return level_.next();
    }
    const LevelReader before = level_;
    const std::optional<Spelt> first = level_.next();
    if (!first || first->value != U'\\') return first;
    const EscapeRead escape = read_escape(level_, first->begin, true);
    if (escape.spelt) return escape.spelt;
    if (escape.unfinished && cut_) {
      stopped_ = true;
      return std::nullopt;
    }
    // No escape: the run of backslashes stands for itself, each read once
    // more, so a long one costs its length only.
    level_ = before;
    LevelReader counter = before;
    std::size_t run = 0;
    for (auto c = counter.next(); c && c->value == U'\\'; c = counter.next()) ++run;
    plain_left_ = run - 1;
    return level_.next();
  }

 private:
  LevelReader level_;
  bool cut_;
  bool stopped_ = false;
  std::size_t plain_left_ = 0;  // of a run that starts no escape
};

// Every occurrence of `secret` (as byte spans), overlapping ones too. Only
// the last characters the secret could span, and the one before them, are
// kept.
template <class Reader>
void occurrences(Reader reader, std::size_t text_size, TextEnd end, const std::u32string& secret,
                 std::size_t index, std::vector<SecretSpan>& out) {
  const std::size_t m = secret.size();
  const bool whole_token = m < kWholeTokenBelow;
  std::vector<std::size_t> border(m, 0);
  for (std::size_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && secret[i] != secret[k]) k = border[k - 1];
    if (secret[i] == secret[k]) ++k;
    border[i] = k;
  }
  // By character number modulo m + 1.
  std::vector<std::size_t> starts(m + 1, 0);
  std::vector<char32_t> values(m + 1, 0);
  const auto token_starts = [&](std::size_t first) {
    return !whole_token || first == 0 || !is_word(values[(first - 1) % (m + 1)]);
  };
  std::optional<SecretSpan> waiting;  // a whole-token match until its next character is seen
  std::size_t k = 0;
  std::size_t i = 0;
  for (;; ++i) {
    const std::optional<Spelt> c = reader.next();
    if (!c) break;
    if (waiting) {
      if (!is_word(c->value)) out.push_back(*waiting);
      waiting.reset();
    }
    starts[i % (m + 1)] = c->begin;
    values[i % (m + 1)] = c->value;
    while (k > 0 && c->value != secret[k]) k = border[k - 1];
    if (c->value == secret[k]) ++k;
    if (k == m) {
      const std::size_t first = i + 1 - m;
      if (token_starts(first)) {
        const SecretSpan span{starts[first % (m + 1)], c->end, index};
        if (whole_token) {
          waiting = span;
        } else {
          out.push_back(span);
        }
      }
      k = border[k - 1];
    }
  }
  if (waiting) out.push_back(*waiting);
  if (end == TextEnd::Cut && k > 0 && token_starts(i - k)) {
    out.push_back(SecretSpan{starts[(i - k) % (m + 1)], text_size, index});
  }
}

}  // namespace

std::vector<SecretSpan> find_secrets(std::string_view text,
                                     const std::vector<std::string_view>& secrets, Reading reading,
                                     TextEnd end) {
  std::vector<SecretSpan> found;
  for (std::size_t index = 0; index < secrets.size(); ++index) {
    std::u32string secret;
    LevelReader as_is(secrets[index], false, TextEnd::Whole);
    while (const auto c = as_is.next()) secret.push_back(c->value);
    if (secret.empty()) continue;
    if (reading == Reading::NestedJson) {
      occurrences(NestedReader(text, end), text.size(), end, secret, index, found);
    } else {
      occurrences(LevelReader(text, reading == Reading::Json, end), text.size(), end, secret, index,
                  found);
    }
  }
  std::sort(found.begin(), found.end(), [](const SecretSpan& a, const SecretSpan& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.secret < b.secret;
  });
  std::vector<SecretSpan> spans;
  for (const SecretSpan& span : found) {
    if (!spans.empty() && span.begin < spans.back().end) {
      spans.back().end = std::max(spans.back().end, span.end);
      continue;
    }
    spans.push_back(span);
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

}  // namespace qel::http
