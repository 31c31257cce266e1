#pragma once
// Record tables. A record describes itself by a table of fields (key, kind,
// reader) and `read_record` applies the rules every record shares: exact keys
// in any order, unknown keys skipped, null as absent for optional fields,
// required keys checked in declaration order, a repeated key refused (text
// family) or collapsed to its later value (value family), the positional
// array form with its bounds, embedded keys and internally tagged members.
//
// Every reader here takes its value as `Node&&`: the record takes the
// strings, lists and nested values out of the tree rather than copying them.
#include <cstddef>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "qel/json/node.hpp"
#include "qel/json/value.hpp"
#include "qel/result.hpp"
#include "read_causes.hpp"
#include "read_context.hpp"
#include "read_values.hpp"

namespace qel::ai {

enum class FieldKind {
  Required,   // absent fails; null goes to the reader (a free-form one takes it)
  Optional,   // absent or null leaves the field absent
  Defaulted,  // absent leaves the default; null goes to the reader (and fails)
};

template <class R>
struct Field {
  using Reader = Status (*)(Node&& value, R& record, ReadContext& context);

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
  // Whether an array in place of the object is read by position (element i
  // holding the i-th field); a record that embeds another never is.
  bool positional = true;
  // Keys of an embedded record whose fields sit at this record's own level,
  // looked for among the keys the record itself does not claim, once its own
  // required keys are checked.
  std::span<const Field<R>> embedded = {};
};

// A table holds at most this many fields.
inline constexpr std::size_t kMaxFields = 64;

// Where the tag of an internally tagged value stands: in an object the
// pair holding it (left out of the pairs the member record reads), in an
// array its first element (the member record reads the rest by position).
struct TagSplit {
  const Node* tag = nullptr;
  std::string_view tag_key;  // object form: the key whose pairs the member skips
};

}  // namespace qel::ai

// The machinery the templates below run on.
#include "detail/record_reading.hpp"

namespace qel::ai {

// Reads a record from an object, or from the positional array when the
// record allows it; anything else fails with "expected struct <name>".
template <class R>
[[nodiscard]] Result<R> read_record(Node&& value, const Record<R>& record, ReadContext& context) {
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

// Finds the tag key of an object (missing: "missing field `<tag>`"; twice in
// the text family: "duplicate field `<tag>`"; in the value family the later
// one counts) or the first element of an array (an empty array fails with
// "invalid length 0, expected <expecting>"). Any other kind fails with
// "invalid type: <found>, expected <expecting>".
[[nodiscard]] Result<TagSplit> split_tag(const Node& value, std::string_view tag_key,
                                         std::string_view expecting, ReadContext& context);

// Reads the member record from what the tag left: the object's other pairs,
// or the array's elements after the first (too long: `LengthStyle::Sequence`).
template <class R>
[[nodiscard]] Result<R> read_tagged_member(Node&& value, const TagSplit& split,
                                           const Record<R>& record, ReadContext& context) {
  R target{};
  Status status =
      value.kind == Node::Kind::Object
          ? detail::read_object(value, split.tag_key, record, target, context)
          : detail::read_positional(value, 1, record, target, LengthStyle::Sequence, context);
  if (!status) return std::move(status).take_error();
  return target;
}

// ---- field readers from member pointers -------------------------------

template <auto Member>
using ClassOf = typename detail::MemberOf<decltype(Member)>::Class;

// `into<&R::member, reader>`: a field reader that stores what `reader` gives
// (a `Result<T>(Node&&)` or a `Result<T>(Node&&, ReadContext&)`; a reader of
// `const Node&` does too) into the member, which may be a `std::optional<T>`.
template <auto Member, auto Reader>
Status into(Node&& value, ClassOf<Member>& record, ReadContext& context) {
  auto result = [&] {
    if constexpr (std::is_invocable_v<decltype(Reader), Node&&, ReadContext&>) {
      return Reader(std::move(value), context);
    } else {
      (void)context;
      return Reader(std::move(value));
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
Status free_form_into(Node&& value, ClassOf<Member>& record, ReadContext&) {
  record.*Member = read_free_form(std::move(value));
  return ok_status();
}

}  // namespace qel::ai
