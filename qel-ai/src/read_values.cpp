/*
 * Reads single nodes as strings, booleans, numbers, tags or enum names, and returns either the
 * value or a cause that says what was found and what was expected. The readers leave the path to
 * their callers. Those that take an rvalue move the contents out of the node, so it should not be
 * read again after a success.
 */
#include "read_values.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include "qel/json/to_value.hpp"
#include "qel/json/value.hpp"

namespace qel::ai {
namespace {

// Meant for integer nodes only, since the number is taken from one of the two integer fields
// according to the kind.
Error out_of_range(const Node& value, std::string_view expected) {
  const std::string number = value.kind == Node::Kind::Unsigned
                                 ? std::to_string(value.unsigned_value)
                                 : std::to_string(value.signed_value);
  return fail("invalid value: integer `" + number + "`, expected " + std::string(expected));
}

}  // namespace

Result<std::string> read_string(Node&& value) {
  if (value.kind != Node::Kind::String) return invalid_type(value, "a string");
  // The move comes after the kind check, so a node of another kind is still whole when its cause
  // is made.
  return std::move(value.string);
}

Result<bool> read_bool(const Node& value) {
  if (value.kind != Node::Kind::Bool) return invalid_type(value, "a boolean");
  return value.boolean;
}

Result<uint32_t> read_u32(const Node& value) {
  if (value.kind == Node::Kind::Unsigned) {
    if (value.unsigned_value > std::numeric_limits<uint32_t>::max()) {
      return out_of_range(value, "u32");
    }
    return static_cast<uint32_t>(value.unsigned_value);
  }
  // A Signed node is refused whatever its number, and as an integer out of range rather than as a
  // wrong type.
  if (value.kind == Node::Kind::Signed) return out_of_range(value, "u32");
  return invalid_type(value, "u32");
}

Result<uint64_t> read_u64(const Node& value) {
  if (value.kind == Node::Kind::Unsigned) return value.unsigned_value;
  if (value.kind == Node::Kind::Signed) return out_of_range(value, "u64");
  return invalid_type(value, "u64");
}

Result<int64_t> read_i64(const Node& value) {
  if (value.kind == Node::Kind::Signed) return value.signed_value;
  if (value.kind == Node::Kind::Unsigned) {
    // The largest accepted number is 9223372036854775807; one more is reported as out of range
    // instead of turning negative in the cast.
    if (value.unsigned_value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return out_of_range(value, "i64");
    }
    return static_cast<int64_t>(value.unsigned_value);
  }
  return invalid_type(value, "i64");
}

// Integers are widened, so 3 reads as 3.0, though above 2^53 the nearest double may differ from
// the literal.
Result<double> read_f64(const Node& value) {
  switch (value.kind) {
    case Node::Kind::Unsigned:
      return static_cast<double>(value.unsigned_value);
    case Node::Kind::Signed:
      return static_cast<double>(value.signed_value);
    case Node::Kind::Float:
      return value.float_value;
    default:
      return invalid_type(value, "f64");
  }
}

json::Value read_free_form(Node&& value) {
  return json::to_value(std::move(value));
}

Status expect_tag(const Node& value, std::string_view expected) {
  if (value.kind != Node::Kind::String) return invalid_type(value, "a string");
  if (value.string != expected) {
    return fail("expected " + show_quoted(expected) + ", got " + show_quoted(value.string));
  }
  return ok_status();
}

// Returns a position in names, so reordering that list changes what callers get back. The first
// exact match wins.
Result<std::size_t> find_variant(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return unknown_variant(name, names);
}

Result<std::size_t> read_named_enum(const Node& value, std::span<const std::string_view> names,
                                    ReadContext& context, bool allow_empty_object) {
  if (value.kind == Node::Kind::String) return find_variant(value.string, names);
  if (value.kind != Node::Kind::Object) return invalid_type(value, "string or map");
  const auto& members = value.members;
  if (members.empty()) return not_single_key();
  const std::pair<std::string, Node>* member = &members.front();
  // In the Text family a surplus member is only noted here and refused at the end, so faults in
  // the first member are reported first: {"bogus": 1, "x": 2} fails as an unknown variant.
  bool more = members.size() > 1;
  if (context.family() == Family::Value) {
    // Repetitions of one key are that key once, the last holding its value.
    for (const auto& other : members) {
      // In the Value family differing keys are refused at once, before the name is looked up.
      if (other.first != member->first) return not_single_key();
    }
    member = &members.back();
    more = false;
  }
  auto index = find_variant(member->first, names);
  if (!index) return index;
  const Node& data = member->second;
  const bool empty_object = data.kind == Node::Kind::Object && data.members.empty();
  // Null always counts as no data, and an empty object only with allow_empty_object.
  if (data.kind != Node::Kind::Null && !(allow_empty_object && empty_object)) {
    return invalid_type(data, "unit variant");
  }
  // This also refuses a key repeated in text, such as {"auto": null, "auto": null}, which the
  // Value family accepts.
  if (more) return not_single_key();
  return index;
}

}  // namespace qel::ai
