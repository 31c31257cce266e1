/*
 * Splits a byte stream into lines, pulling blocks through read_ and keeping unread bytes between
 * start_ and end_ for the next call. A line may span several blocks. Once stopped_ leaves kLine,
 * next() repeats that result without reading again.
 */
#include "qel/text/line_reader.hpp"

#include <cstring>
#include <utility>

namespace qel::text {

LineReader::LineReader(ReadSome read, std::size_t limit, std::size_t buffer_size)
    : read_(std::move(read)), limit_(limit), buffer_(buffer_size) {}

LineRead LineReader::next() {
  LineRead out;
  if (stopped_ != LineRead::Kind::kLine) {
    out.kind = stopped_;
    out.error = error_;
    return out;
  }
  auto stop = [&](LineRead::Kind kind) {
    stopped_ = kind;
    out.kind = kind;
    out.error = error_;
    // A partly gathered line is dropped on a read error or an overlong line.
    out.line.clear();
    return out;
  };
  for (;;) {
    if (start_ == end_) {
      auto got = read_(std::span<char>(buffer_));
      if (!got) {
        error_ = got.error();
        return stop(LineRead::Kind::kReadError);
      }
      if (*got == 0) {
        if (out.line.empty()) return stop(LineRead::Kind::kEnd);
        // The last line had no line feed; the end is told at the next call.
        stopped_ = LineRead::Kind::kEnd;
        out.kind = LineRead::Kind::kLine;
        return out;
      }
      start_ = 0;
      end_ = *got;
    }
    const char* from = buffer_.data() + start_;
    const void* found = std::memchr(from, '\n', end_ - start_);
    // The line feed is part of the line and counts towards limit_: with a limit of 4, "abc\n"
    // passes and "abcd\n" is too long.
    const std::size_t take = found ? static_cast<const char*>(found) - from + 1 : end_ - start_;
    if (out.line.size() + take > limit_) return stop(LineRead::Kind::kTooLong);
    out.line.append(from, take);
    start_ += take;
    if (found) {
      out.kind = LineRead::Kind::kLine;
      return out;
    }
  }
}

}  // namespace qel::text
