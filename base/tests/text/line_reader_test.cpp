/*
 * Feeds a line reader from scripted in-memory streams and checks which lines come out and how the
 * stream ends. A scripted source hands out bytes, the reader gathers them into lines that keep
 * their line feed, and a helper drains the reader until it reports something other than a line.
 * The cases vary the cuts in the stream, the buffer size and the line limit, which are the
 * reader's three constructor arguments.
 */
#include "qel/text/line_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace qel::text {
namespace {

using Kind = LineRead::Kind;

// A stream served in the given pieces, each cut further to what one read
// asks for; an "!" piece fails the read.
ReadSome pieces(std::vector<std::string> given, std::size_t* reads = nullptr) {
  // Shared ownership lets copies of the returned callable drain one queue. An empty piece would
  // return 0, which is also how the end of the stream is told.
  auto left = std::make_shared<std::deque<std::string>>(given.begin(), given.end());
  return [left, reads](std::span<char> into) -> Result<std::size_t> {
    if (reads != nullptr) ++*reads;
    if (left->empty()) return std::size_t{0};
    // The "!" stays at the front, so every later read would fail too.
    if (left->front() == "!") return fail("broken pipe");
    std::string& piece = left->front();
    const std::size_t n = std::min(into.size(), piece.size());
    std::memcpy(into.data(), piece.data(), n);
    piece.erase(0, n);
    if (piece.empty()) left->pop_front();
    return n;
  };
}

struct Seen {
  std::vector<std::string> lines;
  Kind end;
  std::string error;
};

// Collects lines up to the first result of another kind, and keeps that kind and its error text.
Seen read_all(LineReader& reader) {
  Seen seen;
  for (;;) {
    LineRead next = reader.next();
    if (next.kind != Kind::kLine) {
      seen.end = next.kind;
      seen.error = next.error;
      return seen;
    }
    seen.lines.push_back(next.line);
  }
}

TEST(LineReader, SplitsAtLineFeedsHoweverTheStreamIsCut) {
  struct Case {
    const char* what;
    std::vector<std::string> stream;
    std::size_t buffer;
    std::vector<std::string> lines;
  };
  // With a buffer of 3, "abcdef\ngh\n" arrives as "abc", "def", "\ngh" and "\n", so the reader
  // must join reads into one line and keep "gh" for the next.
  const Case cases[] = {
      {"whole lines", {"a\nbc\n"}, 64, {"a\n", "bc\n"}},
      {"a line across reads", {"ab", "c\nd", "\n"}, 64, {"abc\n", "d\n"}},
      {"a buffer smaller than a line", {"abcdef\ngh\n"}, 3, {"abcdef\n", "gh\n"}},
      {"a last line without a line feed", {"a\r\nb"}, 64, {"a\r\n", "b"}},
      {"empty lines", {"\n\n"}, 1, {"\n", "\n"}},
      {"nothing", {}, 64, {}},
  };
  for (const Case& c : cases) {
    LineReader reader(pieces(c.stream), 1024, c.buffer);
    const Seen seen = read_all(reader);
    EXPECT_EQ(seen.lines, c.lines) << c.what;
    EXPECT_EQ(seen.end, Kind::kEnd) << c.what;
  }
}

// With a limit of 4, "abc\n" just fits and "abcd\n" is one byte over.
TEST(LineReader, TheLimitCountsTheLineFeed) {
  LineReader fits(pieces({"abc\n"}), 4, 2);
  EXPECT_EQ(read_all(fits).lines, std::vector<std::string>{"abc\n"});

  LineReader over(pieces({"ok\nabcd\nlater\n"}), 4, 2);
  const Seen seen = read_all(over);
  EXPECT_EQ(seen.lines, std::vector<std::string>{"ok\n"});
  EXPECT_EQ(seen.end, Kind::kTooLong);
  EXPECT_EQ(over.next().kind, Kind::kTooLong);  // and nothing more is read
}

// A line that never ends is refused once it passes the limit: the reader
// has asked for no more than the limit's worth of bytes by then.
TEST(LineReader, AnEndlessLineStopsAtTheLimit) {
  std::size_t reads = 0;
  ReadSome endless = [&reads](std::span<char> into) -> Result<std::size_t> {
    ++reads;
    std::memset(into.data(), 'y', into.size());
    return into.size();
  };
  LineReader reader(endless, 1 << 20, 8192);
  EXPECT_EQ(reader.next().kind, Kind::kTooLong);
  // 128 reads of 8192 bytes reach the limit exactly, which is still allowed; read 129 passes it.
  EXPECT_EQ(reads, (std::size_t{1} << 20) / 8192 + 1);
}

TEST(LineReader, AReadErrorEndsTheStreamWithItsText) {
  std::size_t reads = 0;
  LineReader reader(pieces({"a\nb", "!"}, &reads), 64, 64);
  const Seen seen = read_all(reader);
  // The unfinished "b" is not handed out after a failed read, unlike a last line cut short by a
  // normal end.
  EXPECT_EQ(seen.lines, std::vector<std::string>{"a\n"});
  EXPECT_EQ(seen.end, Kind::kReadError);
  EXPECT_EQ(seen.error, "broken pipe");
  const std::size_t before = reads;
  EXPECT_EQ(reader.next().kind, Kind::kReadError);
  // The error is remembered: asking again repeats it without touching the source.
  EXPECT_EQ(reads, before);
}

}  // namespace
}  // namespace qel::text
