#pragma once
// Readers of plain values, named enums, lists and maps: the pieces every
// record reader is made of. No JSON type is converted into another, and
// integer fields take only integer literals that fit their width and sign.
//
// A reader that takes its value as `Node&&` may take strings and nested
// values out of it; the node is left valid but unspecified.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/json/fwd.hpp"
#include "qel/json/node.hpp"
#include "qel/result.hpp"
#include "read_causes.hpp"
#include "read_context.hpp"

namespace qel::ai {

[[nodiscard]] Result<std::string> read_string(Node&& value);
[[nodiscard]] Result<bool> read_bool(const Node& value);
[[nodiscard]] Result<uint32_t> read_u32(const Node& value);
[[nodiscard]] Result<uint64_t> read_u64(const Node& value);
[[nodiscard]] Result<int64_t> read_i64(const Node& value);
[[nodiscard]] Result<double> read_f64(const Node& value);
// Any value, held unchanged; a repeated key keeps its later value.
[[nodiscard]] json::Value read_free_form(Node&& value);

// A string that must equal `expected` (a record's own tag): anything else
// fails with "expected \"<expected>\", got \"<found>\"".
[[nodiscard]] Status expect_tag(const Node& value, std::string_view expected);

// An enum of named members: a member's name as a string, or an object whose
// one key is the name and whose value is null (or, when
// `allow_empty_object`, an empty object). In the text family the object's
// first pair is checked and any second pair refused, its key repeated or
// not; in the value family repetitions of one key are that key once, with
// its later value. Gives the member's index in `names`.
[[nodiscard]] Result<std::size_t> read_named_enum(const Node& value,
                                                  std::span<const std::string_view> names,
                                                  ReadContext& context,
                                                  bool allow_empty_object = false);

// A member name alone (a map key naming a member): its index in `names`, or
// the unknown-variant cause.
[[nodiscard]] Result<std::size_t> find_variant(std::string_view name,
                                               std::span<const std::string_view> names);

template <class E>
[[nodiscard]] Result<E> read_enum_as(const Node& value, std::span<const std::string_view> names,
                                     ReadContext& context, bool allow_empty_object = false) {
  auto index = read_named_enum(value, names, context, allow_empty_object);
  if (!index) return std::move(index).take_error();
  return static_cast<E>(*index);
}

// Reads a list, each element taken out of `value` by
// `read_element(Node&&, ReadContext&)` returning Result<T>; the failing
// element's index goes into the path.
template <class T, class F>
[[nodiscard]] Result<std::vector<T>> read_list(Node&& value, ReadContext& context,
                                               F&& read_element) {
  if (value.kind != Node::Kind::Array) return invalid_type(value, "a sequence");
  std::vector<T> items;
  items.reserve(value.items.size());
  for (std::size_t i = 0; i < value.items.size(); ++i) {
    auto item = read_element(std::move(value.items[i]), context);
    if (!item) {
      context.prepend_index(i);
      return std::move(item).take_error();
    }
    items.push_back(std::move(item).value());
  }
  return items;
}

// Visits an object's entries in text order by `on_entry(std::string& key,
// Node&& value, ReadContext&)` returning Status; the entry may take the key
// once it has read the value. The caller's container decides that a repeated
// key keeps its later value. The failing entry's key goes into the path.
template <class F>
[[nodiscard]] Status read_map(Node&& value, ReadContext& context, F&& on_entry) {
  if (value.kind != Node::Kind::Object) return invalid_type(value, "a map");
  for (auto& [key, entry] : value.members) {
    Status status = on_entry(key, std::move(entry), context);
    if (!status) {
      context.prepend_key(key);
      return status;
    }
  }
  return ok_status();
}

}  // namespace qel::ai
