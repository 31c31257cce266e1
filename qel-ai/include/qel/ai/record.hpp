#pragma once
// Record tables. A record describes itself by a table of fields (key, kind,
// reader) and `read_record` applies the rules every record shares: exact keys
// in any order, unknown keys skipped, null as absent for optional fields,
// required keys checked in declaration order, a repeated key refused (text
// family) or collapsed to its later value (value family), the positional
// array form with its bounds, embedded keys and internally tagged members.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "qel/ai/read.hpp"

namespace qel::ai {

enum class FieldKind {
  Required,   // absent fails; null goes to the reader (a free-form one takes it)
  Optional,   // absent or null leaves the field absent
  Defaulted,  // absent leaves the default; null goes to the reader (and fails)
};

template <class R>
struct Field {
  using Reader = Status (*)(const Node& value, R& record, ReadContext& context);

  std::string_view key;
  FieldKind kind;
  Reader read;
  // A second name of the same setting: it shares the field's repeated-key
  // check, and a repetition is reported under `key`. Never written.
  std::string_view alias = {};
};

// How a positional array that is too long is reported: as the reader of a
// whole array ("expected fewer elements in array"), or as the reader of the
// elements an internally tagged value left after its tag ("expected <n>
// elements in sequence").
enum class LengthStyle { Array, Sequence };

template <class R>
struct Record {
  std::string_view name;  // "struct <name>" in causes
  std::span<const Field<R>> fields;
  bool positional = true;  // rule 9; a record that embeds another refuses it
  // Keys of an embedded record (rule 14), looked for among the keys the
  // record itself does not claim, once its own required keys are checked.
  std::span<const Field<R>> embedded = {};
};

inline constexpr std::size_t kMaxFields = 64;

namespace detail {

inline constexpr std::size_t kNone = static_cast<std::size_t>(-1);

template <class R>
std::size_t find_field(std::span<const Field<R>> fields, std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key == key || (!fields[i].alias.empty() && fields[i].alias == key)) return i;
  }
  return kNone;
}

template <class R>
Status take(const Field<R>& field, const Node& value, R& target, ReadContext& context) {
  if (field.kind == FieldKind::Optional && value.kind == Node::Kind::Null) return ok_status();
  return field.read(value, target, context);
}

// One pass over an object's pairs for one table; `skip` is the tag key that
// an internally tagged reader took out (empty: none).
template <class R>
Status read_pairs(const Node& object, std::string_view skip, std::span<const Field<R>> fields,
                  R& target, ReadContext& context) {
  if (fields.size() > kMaxFields) return fail("record table holds more than 64 fields");
  const auto& members = object.members;
  const bool later_wins = context.family() == Family::Value;
  std::array<std::size_t, kMaxFields> last{};
  if (later_wins) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (!skip.empty() && members[i].first == skip) continue;
      const std::size_t f = find_field(fields, members[i].first);
      if (f != kNone) last[f] = i;
    }
  }
  uint64_t seen = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (!skip.empty() && members[i].first == skip) continue;
    const std::size_t f = find_field(fields, members[i].first);
    if (f == kNone) continue;
    const uint64_t bit = uint64_t{1} << f;
    if (seen & bit) {
      if (later_wins) continue;
      context.prepend_key(fields[f].key);
      return duplicate_field(fields[f].key);
    }
    seen |= bit;
    // A repeated key of a value keeps its later value at its first place.
    const Node& value = later_wins ? members[last[f]].second : members[i].second;
    Status status = take(fields[f], value, target, context);
    if (!status) {
      context.prepend_key(fields[f].key);
      return status;
    }
  }
  for (std::size_t f = 0; f < fields.size(); ++f) {
    if (fields[f].kind == FieldKind::Required && !(seen & (uint64_t{1} << f))) {
      return missing_field(fields[f].key);
    }
  }
  return ok_status();
}

template <class R>
Status read_object(const Node& object, std::string_view skip, const Record<R>& record, R& target,
                   ReadContext& context) {
  static_assert(std::is_default_constructible_v<R>);
  Status status = read_pairs(object, skip, record.fields, target, context);
  if (!status || record.embedded.empty()) return status;
  return read_pairs(object, skip, record.embedded, target, context);
}

Error too_long(std::size_t length, std::size_t fields, LengthStyle style);
Error too_short(std::size_t position, std::string_view record_name, std::size_t fields);

template <class R>
Status read_positional(const Node& array, std::size_t offset, const Record<R>& record, R& target,
                       LengthStyle style, ReadContext& context) {
  const std::size_t count = array.items.size() - offset;
  const auto fields = record.fields;
  for (std::size_t f = 0; f < fields.size(); ++f) {
    if (f >= count) {
      if (fields[f].kind == FieldKind::Required) return too_short(f, record.name, fields.size());
      continue;
    }
    Status status = take(fields[f], array.items[offset + f], target, context);
    if (!status) {
      context.prepend_index(offset + f);
      return status;
    }
  }
  if (count > fields.size()) return too_long(count, fields.size(), style);
  return ok_status();
}

std::string struct_name(std::string_view record_name);

}  // namespace detail

// Reads a record from an object, or from the positional array when the
// record allows it; anything else fails with "expected struct <name>".
template <class R>
Result<R> read_record(const Node& value, const Record<R>& record, ReadContext& context) {
  R target{};
  Status status = ok_status();
  if (value.kind == Node::Kind::Object) {
    status = detail::read_object(value, {}, record, target, context);
  } else if (value.kind == Node::Kind::Array && record.positional) {
    status = detail::read_positional(value, 0, record, target, LengthStyle::Array, context);
  } else {
    return invalid_type(value, detail::struct_name(record.name));
  }
  if (!status) return std::move(status).take_error();
  return target;
}

// ---- internally tagged records (rule 12) -------------------------------

// Where the tag of an internally tagged value stands: in an object the
// pair holding it (left out of the pairs the member record reads), in an
// array its first element (the member record reads the rest by position).
struct TagSplit {
  const Node* tag = nullptr;
  std::string_view tag_key;  // object form: the key whose pairs the member skips
};

// Finds the tag key of an object (missing: "missing field `<tag>`"; twice in
// the text family: "duplicate field `<tag>`"; in the value family the later
// one counts) or the first element of an array (an empty array fails with
// "invalid length 0, expected <expecting>"). Any other kind fails with
// "invalid type: <found>, expected <expecting>".
Result<TagSplit> split_tag(const Node& value, std::string_view tag_key, std::string_view expecting,
                           ReadContext& context);

// Reads the member record from what the tag left: the object's other pairs,
// or the array's elements after the first (too long: `LengthStyle::Sequence`).
template <class R>
Result<R> read_tagged_member(const Node& value, const TagSplit& split, const Record<R>& record,
                             ReadContext& context) {
  R target{};
  Status status =
      value.kind == Node::Kind::Object
          ? detail::read_object(value, split.tag_key, record, target, context)
          : detail::read_positional(value, 1, record, target, LengthStyle::Sequence, context);
  if (!status) return std::move(status).take_error();
  return target;
}

// ---- field readers from member pointers -------------------------------

namespace detail {
template <class T>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};
}  // namespace detail

template <auto Member>
using ClassOf = typename detail::MemberOf<decltype(Member)>::Class;

// `into<&R::member, reader>`: a field reader that stores what `reader` gives
// (a `Result<T>(const Node&)` or a `Result<T>(const Node&, ReadContext&)`)
// into the member, which may be a `std::optional<T>`.
template <auto Member, auto Reader>
Status into(const Node& value, ClassOf<Member>& record, ReadContext& context) {
  auto result = [&] {
    if constexpr (std::is_invocable_v<decltype(Reader), const Node&, ReadContext&>) {
      return Reader(value, context);
    } else {
      (void)context;
      return Reader(value);
    }
  }();
  if (!result) return std::move(result).take_error();
  record.*Member = std::move(result).value();
  return ok_status();
}

// Stores a reader's result in a field that `into` cannot name (a member of
// a member): `return store(record.rates.input, read_f64(value));`.
template <class T, class U>
Status store(T& field, Result<U> result) {
  if (!result) return std::move(result).take_error();
  field = std::move(result).value();
  return ok_status();
}

// A free-form field (a `json::Value`, or a `std::optional<json::Value>`).
template <auto Member>
Status free_form_into(const Node& value, ClassOf<Member>& record, ReadContext&) {
  record.*Member = read_free_form(value);
  return ok_status();
}

}  // namespace qel::ai
