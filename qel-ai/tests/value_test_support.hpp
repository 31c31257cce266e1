#pragma once
// Helpers shared by the record tests: values from JSON text, reads in the
// value family, written values as compact text.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "qel/ai/from_value.hpp"
#include "qel/json/json.hpp"
#include "readers.hpp"

namespace qel::ai::testing {

// An input and what reading it gives: the record written back as text, or
// "FAILED: " and the failure cause.
struct Case {
  const char* input;
  std::string expected;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.input; }
};

// A usage record with every count set, as text.
inline constexpr const char* kUsage =
    R"({"input":1,"output":2,"cacheRead":0,"cacheWrite":0,"totalTokens":3,"cost":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0,"total":0}})";

inline json::Value value_of(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.ok()) << text << ": " << (value.ok() ? "" : value.error());
  return value.ok() ? std::move(value).value() : json::Value();
}

// Reads `text` as a value with `reader` and writes the record back with
// `writer`; gives the written text or "FAILED: <cause>".
template <class Reader, class Writer>
std::string reread(std::string_view text, Reader reader, Writer writer) {
  auto record = read_from_value(value_of(text), reader);
  if (!record) return "FAILED: " + record.error();
  return json::write(writer(*record));
}

// The failure cause of reading `text`, or "READ" when it read.
template <class Reader>
std::string read_failure(std::string_view text, Reader reader) {
  auto record = read_from_value(value_of(text), reader);
  return record ? std::string("READ") : record.error();
}

}  // namespace qel::ai::testing
