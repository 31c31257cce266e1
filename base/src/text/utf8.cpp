/*
 * Checks, repairs, encodes and measures UTF-8. Validation rests on utf8_step_in_full, which judges
 * one sequence; first_ill_formed looks for a bad one and utf8_lossy replaces what it finds. The
 * counting and boundary functions only tell continuation bytes from others, so they do not
 * validate their input.
 */
#include "qel/text/utf8.hpp"

#include <algorithm>

namespace qel::text {

// `at` must be less than text.size(), as the lead byte is read unchecked.
Utf8Step utf8_step_in_full(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t trailing = 0;
  // These bounds apply to the second byte only, where overlong forms, surrogates and values that
  // are too large show themselves.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
  } else if (lead == 0xE0) {
    trailing = 2;
    // E0 followed by less than A0 would encode a value below U+0800, which has a shorter form.
    low = 0xA0;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    trailing = 2;
  } else if (lead == 0xED) {
    trailing = 2;
    high = 0x9F;  // U+D800..U+DFFF are surrogates, not characters
  } else if (lead == 0xF0) {
    trailing = 3;
    low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    trailing = 3;
  } else if (lead == 0xF4) {
    trailing = 3;
    high = 0x8F;  // nothing beyond U+10FFFF
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k <= trailing; ++k) {
    // The length covers only the bytes that fitted so far, so the one that broke the sequence is
    // read again as a new start: E2 82 41 gives length 2, and 41 survives.
    if (at + k >= text.size()) return {k, false};
    const auto next = static_cast<unsigned char>(text[at + k]);
    if (next < low || next > high) return {k, false};
    low = 0x80;
    high = 0xBF;
  }
  return {trailing + 1, true};
}

std::optional<IllFormed> first_ill_formed(std::string_view text, std::size_t from) {
  std::size_t at = ascii_prefix_length(text, from);
  while (at < text.size()) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    const Utf8Step step = utf8_step(text, at);
    // The offset counts from the start of `text`, not from `from`.
    if (!step.well_formed) return IllFormed{at, step.length};
    at += step.length;
  }
  return std::nullopt;
}

// Each ill-formed run reported becomes one replacement character; the rest is copied unchanged.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t plain_from = 0;
  while (const auto bad = first_ill_formed(bytes, plain_from)) {
    out.append(bytes.substr(plain_from, bad->offset - plain_from));
    out += kReplacementCharacter;
    plain_from = bad->offset + bad->length;
  }
  out.append(bytes.substr(plain_from));
  return out;
}

// The size of cp picks one to four bytes: U+20AC is written as E2 82 AC. Surrogates are not
// rejected here.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Cuts at or below `limit` without splitting a character: for C3 A9 and a limit of 1 the result is
// 0. Offset 0 is a boundary, which ends the loop.
std::size_t utf8_prefix_length(std::string_view text, std::size_t limit) {
  std::size_t at = std::min(text.size(), limit);
  while (!is_scalar_boundary(text, at)) --at;
  return at;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (const char byte : text) count += is_continuation_byte(byte) ? 0 : 1;
  return count;
}

bool is_scalar_boundary(std::string_view text, std::size_t at) {
  return at == 0 || at >= text.size() || !is_continuation_byte(text[at]);
}

std::size_t scalar_prefix_length(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (is_continuation_byte(text[at])) continue;
    // Tested before counting, so the result is where scalar number `count` starts, counted from
    // zero; with too few scalars it is the whole size.
    if (seen == count) return at;
    ++seen;
  }
  return text.size();
}

std::size_t scalar_length_at(std::string_view text, std::size_t at) {
  std::size_t length = 1;
  while (at + length < text.size() && is_continuation_byte(text[at + length])) ++length;
  return length;
}

std::size_t scalar_start_before(std::string_view text, std::size_t end) {
  std::size_t start = end;
  // Four bytes is the longest sequence, so a longer run of continuation bytes is not searched
  // further. An `end` of 0 gives 0.
  for (int back = 0; back < 4 && start > 0; ++back) {
    --start;
    if (!is_continuation_byte(text[start])) break;
  }
  return start;
}

}  // namespace qel::text
