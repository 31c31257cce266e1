// Readers of plain values: no conversion between JSON types, and integer
// fields take only integer literals that fit their width and sign.
#include <cstdint>
#include <limits>
#include <string>

#include "qel/ai/read.hpp"

namespace qel::ai {
namespace {

// Expects an integer node: any kind other than Unsigned is printed from signed_value. For -1 read
// as u32 the cause is "invalid value: integer `-1`, expected u32".
Error out_of_range(const Node& value, std::string_view expected) {
  const std::string number = value.kind == Node::Kind::Unsigned
                                 ? std::to_string(value.unsigned_value)
                                 : std::to_string(value.signed_value);
  return fail("invalid value: integer `" + number + "`, expected " + std::string(expected));
}

}  // namespace

Result<std::string> read_string(const Node& value) {
  if (value.kind != Node::Kind::String) return invalid_type(value, "a string");
  return value.string;
}

Result<bool> read_bool(const Node& value) {
  if (value.kind != Node::Kind::Bool) return invalid_type(value, "a boolean");
  return value.boolean;
}

// A number of the wrong size and a value of the wrong kind get different causes: 4294967296 is an
// "invalid value", while 5.0 or "5" is an "invalid type".
Result<uint32_t> read_u32(const Node& value) {
  if (value.kind == Node::Kind::Unsigned) {
    if (value.unsigned_value > std::numeric_limits<uint32_t>::max()) {
      return out_of_range(value, "u32");
    }
    return static_cast<uint32_t>(value.unsigned_value);
  }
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
    // The limit is cast to unsigned so that both sides compare as uint64_t; the cast below then
    // cannot change the value.
    if (value.unsigned_value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return out_of_range(value, "i64");
    }
    return static_cast<int64_t>(value.unsigned_value);
  }
  return invalid_type(value, "i64");
}

// Takes every number kind, so the literal 5 reads as 5.0. Integers beyond 2^53 may be rounded to
// the nearest double.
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

json::Value read_free_form(const Node& value) {
  return json::to_value(value);
}

// The comparison is exact, and both sides are quoted and escaped in the cause, as in: expected
// "text", got "image".
Status expect_tag(const Node& value, std::string_view expected) {
  if (value.kind != Node::Kind::String) return invalid_type(value, "a string");
  if (value.string != expected) {
    return fail("expected " + show_quoted(expected) + ", got " + show_quoted(value.string));
  }
  return ok_status();
}

// The index refers to the order of names, so callers depend on that order. Matching is exact and
// case-sensitive, and with a repeated name the first one counts.
Result<std::size_t> find_variant(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return unknown_variant(name, names);
}

// Accepts a bare name or an object whose one key is the name: "auto" and {"auto": null} give the
// same index.
Result<std::size_t> read_named_enum(const Node& value, std::span<const std::string_view> names,
                                    bool allow_empty_object) {
  const std::string* name = nullptr;
  if (value.kind == Node::Kind::String) {
    name = &value.string;
  } else if (value.kind == Node::Kind::Object) {
    // Repetitions of one key are one key of the object value, the last one
    // holding its value.
    const auto& members = value.members;
    // An empty object starts as false and is refused, which also keeps front() and back() from
    // being called on an empty list.
    bool single = !members.empty();
    for (const auto& member : members) single = single && member.first == members.front().first;
    if (!single) return fail("invalid value: map, expected map with a single key");
    name = &members.back().first;
  } else {
    return invalid_type(value, "string or map");
  }
  // The name is checked before its data, so an unknown name is reported even when the data is
  // wrong too.
  auto index = find_variant(*name, names);
  if (!index) return index;
  if (value.kind == Node::Kind::Object) {
    const Node& data = value.members.back().second;
    const bool empty_object = data.kind == Node::Kind::Object && data.members.empty();
    // A variant here carries no data, so null is accepted, and {} only if the caller allows it;
    // {"auto": 1} fails with "invalid type: integer `1`, expected unit variant".
    if (data.kind != Node::Kind::Null && !(allow_empty_object && empty_object)) {
      return invalid_type(data, "unit variant");
    }
  }
  return index;
}

}  // namespace qel::ai
