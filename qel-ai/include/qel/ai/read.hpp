#pragma once
// What every AI record reader shares: the read context (family and failure
// path), the failure causes, and the readers of plain values, lists, maps and
// named enums. The record tables themselves are in record.hpp.
//
// Input is always a `json::Node`. Text readers get the pair tree of the
// request text, where a repeated key is visible; value readers get a tree
// made from a `json::Value` (`node_from_value`), or a sub-tree of the request
// text read under `Family::Value`, where a repeated key keeps its later value
// at its first place.
//
// Failure causes use the wording that reaches the user on the value path
// ("missing field `id`", "invalid type: null, expected a string"); the
// context collects the path of the failing value ("context.tools[1].name")
// for the text readers' descriptions.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/json/json.hpp"
#include "qel/result.hpp"

namespace qel::ai {

using json::Node;

enum class Family { Text, Value };

// State of one top-level read: which family applies and where a failure was.
class ReadContext {
 public:
  explicit ReadContext(Family family = Family::Text) : family_(family) {}

  Family family() const { return family_; }

  // Called while a failure unwinds, innermost segment first.
  void prepend_key(std::string_view key);
  void prepend_index(std::size_t index);
  const std::string& path() const { return path_; }

  // "path: cause", or the bare cause when the failure is at the top.
  Error located(Error cause) const;

  // Switches the family for a sub-read (a conversation message inside the
  // request text is read as a value) and restores it afterwards.
  class FamilyScope {
   public:
    FamilyScope(ReadContext& context, Family family) : context_(context), saved_(context.family_) {
      context.family_ = family;
    }
    ~FamilyScope() { context_.family_ = saved_; }
    FamilyScope(const FamilyScope&) = delete;
    FamilyScope& operator=(const FamilyScope&) = delete;

   private:
    ReadContext& context_;
    Family saved_;
  };

 private:
  Family family_;
  std::string path_;
};

// ---- failure causes -------------------------------------------------------

// How a value is shown in an invalid-type cause: "null", "boolean `true`",
// "integer `5`", "floating point `5.0`", "string \"a\"", "sequence", "map".
std::string describe_found(const Node& value);

Error invalid_type(const Node& found, std::string_view expected);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
Error unknown_variant(std::string_view name, std::span<const std::string_view> names);
Error invalid_length(std::size_t length, std::string_view expected);
// A string shown in double quotes, with quotes, backslashes and control
// characters escaped.
std::string show_quoted(std::string_view text);

// ---- values ---------------------------------------------------------------

Result<std::string> read_string(const Node& value);
Result<bool> read_bool(const Node& value);
Result<uint32_t> read_u32(const Node& value);
Result<uint64_t> read_u64(const Node& value);
Result<int64_t> read_i64(const Node& value);
Result<double> read_f64(const Node& value);
// Any value, held unchanged; a repeated key keeps its later value.
json::Value read_free_form(const Node& value);

// A string that must equal `expected` (a record's own tag): anything else
// fails with "expected \"<expected>\", got \"<found>\"".
Status expect_tag(const Node& value, std::string_view expected);

// Rule 10: a member name as a string, or an object whose single key is the
// name and whose value is null (or, when `allow_empty_object`, an empty
// object). Gives the member's index in `names`.
Result<std::size_t> read_named_enum(const Node& value, std::span<const std::string_view> names,
                                    bool allow_empty_object = false);

// A member name alone (a map key naming a member): its index in `names`, or
// the unknown-variant cause.
Result<std::size_t> find_variant(std::string_view name, std::span<const std::string_view> names);

template <class E>
Result<E> read_enum_as(const Node& value, std::span<const std::string_view> names,
                       bool allow_empty_object = false) {
  auto index = read_named_enum(value, names, allow_empty_object);
  if (!index) return std::move(index).take_error();
  return static_cast<E>(*index);
}

// Reads a list, each element by `read_element(const Node&, ReadContext&)`
// returning Result<T>; the failing element's index goes into the path.
template <class T, class F>
Result<std::vector<T>> read_list(const Node& value, ReadContext& context, F&& read_element) {
  if (value.kind != Node::Kind::Array) return invalid_type(value, "a sequence");
  std::vector<T> items;
  items.reserve(value.items.size());
  for (std::size_t i = 0; i < value.items.size(); ++i) {
    auto item = read_element(value.items[i], context);
    if (!item) {
      context.prepend_index(i);
      return std::move(item).take_error();
    }
    items.push_back(std::move(item).value());
  }
  return items;
}

// Visits an object's entries in text order by `on_entry(key, value,
// ReadContext&)` returning Status; the caller's container decides that a
// repeated key keeps its later value. The failing entry's key goes into the
// path.
template <class F>
Status read_map(const Node& value, ReadContext& context, F&& on_entry) {
  if (value.kind != Node::Kind::Object) return invalid_type(value, "a map");
  for (const auto& [key, entry] : value.members) {
    Status status = on_entry(key, entry, context);
    if (!status) {
      context.prepend_key(key);
      return status;
    }
  }
  return ok_status();
}

// ---- trees from values ------------------------------------------------

// The pair tree of a value (consumed), for the value readers: keys are unique,
// a non-negative integer is of the unsigned class whatever the value stored.
Node node_from_value(json::Value&& value);

}  // namespace qel::ai
