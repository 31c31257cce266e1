/*
 * Reads a JSON-RPC message in one forward pass, without building its tree, and notes which of the
 * known members its top-level object has. Along the way count_rest tallies values and string
 * bytes, from which tree_cost estimates what a tree would take. A fault anywhere, trailing text
 * included, yields a blank Envelope, so no half-read message gets out.
 */
#include "qel/mcp/envelope.hpp"

#include <algorithm>
#include <charconv>

#include "qel/json/pull.hpp"

namespace qel::mcp {
namespace {

using json::PullReader;
using PullKind = PullReader::Kind;

// A slot in its parent (16 bytes, a member's key beside it 32 more) and the
// allocations of a container or a long string, rounded up.
constexpr size_t kValueCost = 64;

struct Tally {
  size_t values = 0;
  size_t string_bytes = 0;
};

// Reads past the value whose kind `value()` gave, counting what it holds.
bool count_rest(PullReader& reader, PullKind kind, Tally& tally) {
  // A container counts as one value beside what it holds, and keys count as string bytes:
  // {"a":[1,"xy"]} gives 4 values and 3 bytes. It recurses once per level of nesting.
  ++tally.values;
  bool more = false;
  switch (kind) {
    case PullKind::Object:
      for (;;) {
        if (!reader.member(more)) return false;
        if (!more) return true;
        tally.string_bytes += reader.string().size();
        PullKind inner;
        if (!reader.value(inner) || !count_rest(reader, inner, tally)) return false;
      }
    case PullKind::Array:
      for (;;) {
        if (!reader.element(more)) return false;
        if (!more) return true;
        PullKind inner;
        if (!reader.value(inner) || !count_rest(reader, inner, tally)) return false;
      }
    case PullKind::String:
      tally.string_bytes += reader.string().size();
      return true;
    default:
      return true;
  }
}

// Takes a literal only if digits make up the whole of it and fit 64 bits; -1, 7.5, 1e3 and a
// quoted "7" give nullopt.
std::optional<uint64_t> plain_unsigned(std::string_view literal) {
  uint64_t number = 0;
  const char* end = literal.data() + literal.size();
  const auto [stop, error] = std::from_chars(literal.data(), end, number);
  if (error != std::errc() || stop != end) return std::nullopt;
  return number;
}

// A value's text as the reader brackets it, from where it stood before the
// white space after the colon.
std::string_view without_leading_space(std::string_view text) {
  // Text of nothing but white space gives npos, which the min turns into removing it all.
  text.remove_prefix(std::min(text.find_first_not_of(" \t\n\r"), text.size()));
  return text;
}

}  // namespace

size_t Envelope::tree_cost() const {
  // For 4 values and 3 string bytes this is 4 * 64 + 3 = 259.
  return values * kValueCost + string_bytes;
}

bool Envelope::passes_message_check() const {
  // A jsonrpc member that is missing or no string is nullopt and fails the comparison.
  return is_object && jsonrpc == "2.0" && !(has_method && (has_result || has_error));
}

Envelope read_envelope(std::string_view text) {
  enum class Key { kOther, kJsonrpc, kMethod, kId, kResult, kError };
  Envelope envelope;
  PullReader reader;
  reader.reset(text);
  PullKind kind;
  if (!reader.value(kind) || kind != PullKind::Object) return Envelope{};
  // Starts at 1 for the top-level object itself, which count_rest never sees.
  Tally tally{1, 0};
  for (;;) {
    bool more = false;
    if (!reader.member(more)) return Envelope{};
    if (!more) break;
    const std::string_view name = reader.string();
    tally.string_bytes += name.size();
    const Key key = name == "jsonrpc"  ? Key::kJsonrpc
                    : name == "method" ? Key::kMethod
                    : name == "id"     ? Key::kId
                    : name == "result" ? Key::kResult
                    : name == "error"  ? Key::kError
                                       : Key::kOther;
    if (key == Key::kId) {
      std::string_view id_text;
      if (!reader.skip_value(id_text)) return Envelope{};
      ++tally.values;
      // The id is kept as written, quotes included, so a string "7" stays distinct from the number
      // 7; only the latter sets id_number.
      envelope.id_text = without_leading_space(id_text);
      envelope.id_number = plain_unsigned(*envelope.id_text);
      continue;
    }
    const size_t value_from = reader.offset();
    PullKind inner;
    if (!reader.value(inner)) return Envelope{};
    std::optional<std::string> string_value;
    if (inner == PullKind::String && (key == Key::kJsonrpc || key == Key::kMethod)) {
      // Copied now, because the reader moves on to other strings. A jsonrpc or method of another
      // type leaves this empty.
      string_value = std::string(reader.string());
    }
    if (!count_rest(reader, inner, tally)) return Envelope{};
    switch (key) {
      case Key::kJsonrpc:
        envelope.jsonrpc = std::move(string_value);
        break;
      case Key::kMethod:
        envelope.has_method = true;
        envelope.method = std::move(string_value);
        break;
      case Key::kResult:
        envelope.has_result = true;
        envelope.result_text =
            without_leading_space(text.substr(value_from, reader.offset() - value_from));
        break;
      case Key::kError:
        envelope.has_error = true;
        break;
      case Key::kId:
      case Key::kOther:
        break;
    }
  }
  if (!reader.end()) return Envelope{};
  // Set only once the whole text has been read.
  envelope.is_object = true;
  envelope.values = tally.values;
  envelope.string_bytes = tally.string_bytes;
  return envelope;
}

}  // namespace qel::mcp
