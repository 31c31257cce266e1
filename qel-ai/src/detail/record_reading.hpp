/*
 * Matches the pairs of an object, or the items of an array, to a table of fields and hands each
 * matched value to that field's reader, which stores it in the target. Objects go through
 * read_object and read_pairs, where keys decide; arrays go through read_positional, where the
 * position does. Values are moved out of the node, so it can't be read a second time. When a
 * field's reader fails, its key or index is put in front of the context's path, which thus grows
 * from the inside out, and the target may be left partly filled.
 */
#pragma once
// The machinery behind read_record and read_tagged_member. Included by
// record.hpp only, after the types it works on.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qel::ai::detail {

// The largest size_t, which can't be a position in a table.
inline constexpr std::size_t kNone = static_cast<std::size_t>(-1);

template <class R>
std::size_t find_field(std::span<const Field<R>> fields, std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // The test for an empty alias is needed: without it, the key "" would match the first field
    // that has no alias.
    if (fields[i].key == key || (!fields[i].alias.empty() && fields[i].alias == key)) return i;
  }
  return kNone;
}

template <class R>
Status take(const Field<R>& field, Node&& value, R& target, ReadContext& context) {
  // Only Optional fields swallow a null. For Required and Defaulted ones the field's reader sees
  // it and decides.
  if (field.kind == FieldKind::Optional && value.kind == Node::Kind::Null) return ok_status();
  return field.read(std::move(value), target, context);
}

Error too_many_fields();

// One pass over an object's pairs for one table; `skip` is the tag key that
// an internally tagged reader took out (empty: none). Each field's value is
// taken out of the object once.
template <class R>
Status read_pairs(Node& object, std::string_view skip, std::span<const Field<R>> fields, R& target,
                  ReadContext& context) {
  // The limit protects both the `last` array and the 64-bit `seen` mask, where field f is bit f;
  // kMaxFields therefore can't go above 64.
  if (fields.size() > kMaxFields) return too_many_fields();
  auto& members = object.members;
  const bool later_wins = context.family() == Family::Value;
  std::array<std::size_t, kMaxFields> last{};
  // Notes the last position of each field. For {"a":1,"b":2,"a":3}, last is 2 for "a" and 1 for
  // "b"; the main loop then reads 3 at position 0 and passes over position 2.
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
    // Keys that this table doesn't know are ignored, which also lets a second table be read from
    // the same object.
    if (f == kNone) continue;
    const uint64_t bit = uint64_t{1} << f;
    // A field's key and its alias share one bit, so an object giving both counts as a repeat.
    if (seen & bit) {
      if (later_wins) continue;
      context.prepend_key(fields[f].key);
      return duplicate_field(fields[f].key);
    }
    seen |= bit;
    // A repeated key of a value keeps its later value at its first place.
    Node& value = later_wins ? members[last[f]].second : members[i].second;
    Status status = take(fields[f], std::move(value), target, context);
    if (!status) {
      context.prepend_key(fields[f].key);
      return status;
    }
  }
  // Runs after all pairs, since keys may come in any order. A skipped tag never sets its bit, so a
  // table entry for it must not be Required.
  for (std::size_t f = 0; f < fields.size(); ++f) {
    if (fields[f].kind == FieldKind::Required && !(seen & (uint64_t{1} << f))) {
      return missing_field(fields[f].key);
    }
  }
  return ok_status();
}

template <class R>
Status read_object(Node& object, std::string_view skip, const Record<R>& record, R& target,
                   ReadContext& context) {
  static_assert(std::is_default_constructible_v<R>);
  Status status = read_pairs(object, skip, record.fields, target, context);
  // The embedded table gets its own pass over the same object with a fresh `seen` mask. Values
  // matched by the first pass are already moved out, so the two tables must not share keys.
  if (!status || record.embedded.empty()) return status;
  return read_pairs(object, skip, record.embedded, target, context);
}

Error too_long(std::size_t length, std::size_t fields, LengthStyle style);
Error too_short(std::size_t position, std::string_view record_name, std::size_t fields);

template <class R>
Status read_positional(Node& array, std::size_t offset, const Record<R>& record, R& target,
                       LengthStyle style, ReadContext& context) {
  // `offset` counts leading items that are not fields and must not exceed the array's size, or the
  // subtraction wraps. With 3 items and offset 1, count is 2 and field 0 reads item 1.
  const std::size_t count = array.items.size() - offset;
  const auto fields = record.fields;
  for (std::size_t f = 0; f < fields.size(); ++f) {
    if (f >= count) {
      if (fields[f].kind == FieldKind::Required) return too_short(f, record.name, fields.size());
      // Goes on instead of stopping, because a Required field may still follow an omitted one.
      continue;
    }
    Status status = take(fields[f], std::move(array.items[offset + f]), target, context);
    if (!status) {
      context.prepend_index(offset + f);
      return status;
    }
  }
  // Checked last, so a bad value among the known fields is reported before the excess length.
  if (count > fields.size()) return too_long(count, fields.size(), style);
  return ok_status();
}

std::string struct_name(std::string_view record_name);

// Left without a definition, so that anything but a pointer to a data member fails to compile.
template <class T>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};

}  // namespace qel::ai::detail
