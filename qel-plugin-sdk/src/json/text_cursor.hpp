#pragma once
// An iterator over the text being read whose position the reader can see:
// nlohmann's SAX events carry no offsets, and the reader needs them to name
// where a nesting limit or trailing text begins.
#include <cstddef>
#include <iterator>

namespace qel::json::reading {

class TextCursor {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Every copy of a reading cursor moves the one shared position.
  static TextCursor reading(const char** shared) { return TextCursor(shared, nullptr); }
  static TextCursor end_at(const char* end) { return TextCursor(nullptr, end); }

  reference operator*() const { return **shared_; }
  TextCursor& operator++() {
    ++*shared_;
    return *this;
  }
  TextCursor operator++(int) {
    TextCursor before = *this;
    ++*shared_;
    return before;
  }
  friend bool operator==(const TextCursor& a, const TextCursor& b) { return a.at() == b.at(); }

 private:
  TextCursor(const char** shared, const char* end) : shared_(shared), end_(end) {}
  const char* at() const { return shared_ != nullptr ? *shared_ : end_; }

  const char** shared_;
  const char* end_;
};

}  // namespace qel::json::reading
