#pragma once
// Turns the faults nlohmann reports into the reader's own short texts, each
// naming the byte offset (counted from 0) where the fault lies.
#include <cstddef>
#include <string>
#include <string_view>

namespace qel::json::reading {

inline constexpr std::size_t kNoOffset = static_cast<std::size_t>(-1);

// What nlohmann said when it stopped.
struct SyntaxFault {
  std::size_t bytes_read = 0;
  int id = 0;
  std::string what;
};

// What the reader knew when nlohmann stopped.
struct ReadingState {
  std::size_t value_end = kNoOffset;  // set once the whole value was read
  bool in_empty_object = false;
  bool in_empty_array = false;
};

std::string at_byte(std::string_view what, std::size_t offset);

std::string describe(std::string_view text, const SyntaxFault& fault, const ReadingState& state);

}  // namespace qel::json::reading
