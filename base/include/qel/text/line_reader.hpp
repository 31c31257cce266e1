#pragma once
// Splits a byte stream into lines at line feeds, for the peers that write
// one message per line (MCP servers on their standard output). Each byte is
// looked at once, however the stream is cut into reads, and a line longer
// than its limit is refused before it is kept whole, so a peer that never
// ends a line costs a bounded amount of memory and time.
//
// The reader owns no stream: it asks `read` for bytes, so the same
// splitting serves a pipe, a socket or a test's string.
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "qel/result.hpp"

namespace qel::text {

// Fills the front of `into` and answers how many bytes it wrote (0: the
// stream has ended), or the read's error text.
using ReadSome = std::function<Result<std::size_t>(std::span<char> into)>;

struct LineRead {
  enum class Kind {
    kLine,       // `line` holds the next line
    kEnd,        // the stream ended; every line was handed out
    kTooLong,    // a line grew past the limit; nothing more is read
    kReadError,  // `error` holds the read's text; nothing more is read
  };
  Kind kind = Kind::kEnd;
  // The line with its line feed; the last line of a stream that does not end
  // with one has none. Bytes are passed on as they came (no UTF-8 check).
  std::string line;
  std::string error;
};

class LineReader {
 public:
  // `limit`: the most bytes a line may have, its line feed included.
  // `buffer_size` (above 0): the most bytes asked of one read.
  LineReader(ReadSome read, std::size_t limit, std::size_t buffer_size);

  // The next line, or why there is none. After kEnd, kTooLong or
  // kReadError every later call answers the same kind again without reading.
  LineRead next();

 private:
  ReadSome read_;
  std::size_t limit_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;  // the unread bytes of buffer_ are [start_, end_)
  std::size_t end_ = 0;
  LineRead::Kind stopped_ = LineRead::Kind::kLine;  // kLine: still reading
  std::string error_;
};

}  // namespace qel::text
