// Server-sent events: line endings split across reads, UTF-8, fields and
// comments, the idle deadline, read failures and the bound on a line.
#include "sse.hpp"

#include <gtest/gtest.h>

namespace qel::ai {
namespace {

using namespace std::chrono_literals;

// The events a reader lends, copied, and what stopped it.
bool drain_views(SseReader& reader, std::vector<SseEvent>& events) {
  // The view borrows its text from the reader, so data, name and lines are copied into an owned
  // SseEvent before the next read_view call reuses it.
  http::SseEventView event;
  while (reader.read_view(event)) {
    events.push_back(SseEvent{std::string(event.data),
                              event.event ? std::optional<std::string>(*event.event) : std::nullopt,
                              {event.lines.begin(), event.lines.end()}});
  }
  // A false result from read_view does not say why it stopped. stopped() tells the end of the body
  // (true here) from a need for more input (false); an error fails the test at this point.
  const SseStop stop = reader.stopped();
  EXPECT_FALSE(std::holds_alternative<AiError>(stop));
  return std::holds_alternative<SseEnd>(stop);
}

// Feeds the pieces and ends the body; collects every event. The events
// borrowed from a second reader must be the same.
std::vector<SseEvent> read_all(const std::vector<std::string>& pieces) {
  SseReader reader{http::CancelToken()};
  SseReader lender{http::CancelToken()};
  std::vector<SseEvent> events;
  std::vector<SseEvent> lent;
  // Empties both readers and returns true only when the body has ended. The lender is drained only
  // once the first reader has stopped, and both must agree on whether that stop was the end.
  auto drain = [&] {
    while (true) {
      SseRead step = reader.read();
      if (auto* event = std::get_if<SseEvent>(&step)) {
        events.push_back(std::move(*event));
        continue;
      }
      EXPECT_FALSE(std::holds_alternative<AiError>(step));
      EXPECT_EQ(drain_views(lender, lent), std::holds_alternative<SseEnd>(step));
      return std::holds_alternative<SseEnd>(step);
    }
  };
  for (const std::string& piece : pieces) {
    reader.on_chunk(piece);
    lender.on_chunk(piece);
    // Before on_end() no piece may report the end, however many events it completed.
    EXPECT_FALSE(drain());
  }
  // on_end() is what lets a last line or event without its line ending come out, so the second
  // drain may still collect events before it sees the end.
  reader.on_end();
  lender.on_end();
  EXPECT_TRUE(drain());
  EXPECT_EQ(lent, events);
  return events;
}

std::vector<std::string> data_of(const std::vector<SseEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) out.push_back(event.data);
  return out;
}

TEST(Sse, LineEndingsOfEveryKindAlsoSplitAcrossPieces) {
  for (const char* ending : {"\r\n", "\n", "\r"}) {
    const std::string e = ending;
    // With LF the input is "data: a\ndata: b\n\n": the two data lines are joined by one newline
    // and the blank line closes the event, giving "a\nb".
    EXPECT_EQ(data_of(read_all({"data: a" + e + "data: b" + e + e})),
              std::vector<std::string>{"a\nb"})
        << ending;
  }
  // CR at the end of one piece and LF at the start of the next: one line end.
  EXPECT_EQ(data_of(read_all({"data: a\r", "\ndata: b\r", "\n\r", "\n"})),
            std::vector<std::string>{"a\nb"});
  // Byte by byte.
  std::vector<std::string> bytes;
  for (const char c : std::string("data: x\r\n\r\ndata: y\n\n")) bytes.emplace_back(1, c);
  EXPECT_EQ(data_of(read_all(bytes)), (std::vector<std::string>{"x", "y"}));
}

TEST(Sse, Utf8SplitAcrossPiecesAndInvalidBytes) {
  // The three bytes of one character arrive as two and one; the first two must be held back until
  // the third is there.
  EXPECT_EQ(data_of(read_all({"data: \xe2\x82", "\xac\n\n"})),
            std::vector<std::string>{"\xe2\x82\xac"});
  // The byte ff cannot occur in UTF-8 and becomes U+FFFD, written ef bf bd. The literals are split
  // because a hex escape would otherwise take the following "b" as another digit.
  EXPECT_EQ(data_of(read_all({"data: a\xff"
                              "b\n\n"})),
            std::vector<std::string>{"a\xef\xbf\xbd"
                                     "b"});
  // A character cut off by the end of the body gives one replacement character, not one for each
  // byte, and its event is still delivered without a blank line.
  EXPECT_EQ(data_of(read_all({"data: a\xe2\x82"})), std::vector<std::string>{"a\xef\xbf\xbd"});
}

TEST(Sse, FieldValuesCommentsEventsAndTheMark) {
  // Only one space after the colon is dropped, so two spaces leave " x". A bare "data" has an
  // empty value but still makes an event.
  EXPECT_EQ(data_of(read_all({"data:x\n\ndata: x\n\ndata:  x\n\ndata\n\n"})),
            (std::vector<std::string>{"x", "x", " x", ""}));
  EXPECT_TRUE(read_all({": comment\n\n: another\n\n"}).empty());
  // An event name alone is enough to make an event; its data is then empty.
  auto ping = read_all({"event: ping\n\n"});
  ASSERT_EQ(ping.size(), 1u);
  EXPECT_EQ(ping[0].event, "ping");
  EXPECT_EQ(ping[0].data, "");
  auto marked =
      read_all({"\xef\xbb\xbf"
                "data: a\n\n\xef\xbb\xbf"
                "data: b\n\n"});
  ASSERT_EQ(marked.size(), 1u);  // a mark on a later line makes that field unknown
  EXPECT_EQ(marked[0].data, "a");
  // The raw lines of an event keep comments and other fields in order, without the closing blank
  // line.
  auto lines = read_all({": c\nid: 7\ndata: d\n\n"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].lines, (std::vector<std::string>{": c", "id: 7", "data: d"}));
  // The body's last line needs no line ending.
  EXPECT_EQ(data_of(read_all({"data: one\n\ndata: last"})),
            (std::vector<std::string>{"one", "last"}));
}

TEST(Sse, TheTokenWinsOverBufferedEvents) {
  http::CancelToken token;
  SseReader reader(token);
  reader.on_chunk("data: a\n\ndata: b\n\n");
  ASSERT_TRUE(std::holds_alternative<SseEvent>(reader.read()));
  // The event "b" is already complete in the buffer here, yet the next read must report the
  // cancellation. The reader shares the state of this token, so cancelling it afterwards still
  // takes effect.
  token.cancel();
  SseRead step = reader.read();
  ASSERT_TRUE(std::holds_alternative<AiError>(step));
  EXPECT_EQ(format_ai_error(std::get<AiError>(step)), "abort error: Request was aborted");
  // The borrowing interface must report the same stop as read().
  http::SseEventView event;
  EXPECT_FALSE(reader.read_view(event));
  const SseStop stop = reader.stopped();
  ASSERT_TRUE(std::holds_alternative<AiError>(stop));
  EXPECT_EQ(format_ai_error(std::get<AiError>(stop)), "abort error: Request was aborted");
}

TEST(Sse, TheIdleDeadlineMovesWithEveryNonEmptyPiece) {
  const auto t0 = SseReader::Clock::now();
  // Times are passed in, so the deadline can be checked by arithmetic without sleeping.
  SseReader reader(http::CancelToken(), t0);
  reader.set_idle_limit(10s);
  EXPECT_EQ(reader.idle_deadline(), t0 + 10s);
  // An empty piece is no sign of life and leaves the deadline at t0 + 10s. The two bytes after it
  // complete no line, yet move it to t0 + 15s.
  reader.on_chunk("", t0 + 5s);
  EXPECT_EQ(reader.idle_deadline(), t0 + 10s);
  reader.on_chunk("da", t0 + 5s);
  EXPECT_EQ(reader.idle_deadline(), t0 + 15s);
  reader.set_idle_limit(std::nullopt);
  EXPECT_EQ(reader.idle_deadline(), std::nullopt);
  // Adding the largest duration to a time point would overflow, so such a limit has to count as no
  // deadline.
  reader.set_idle_limit(std::chrono::milliseconds::max());
  EXPECT_EQ(reader.idle_deadline(), std::nullopt);
  EXPECT_EQ(format_ai_error(SseReader::idle_error()),
            "http error 408: stream idle timeout: no response bytes received; retry the request "
            "or increase --stream-idle-timeout");
}

TEST(Sse, ReadFailuresNameTheirCause) {
  http::CancelToken token;
  SseReader reader(token);
  const http::TransferError cut{http::TransferError::Kind::Receive, "Transferred a partial file",
                                "transfer closed with outstanding read data remaining"};
  EXPECT_EQ(format_ai_error(reader.read_failure(cut)),
            "sse error: error reading sse body: Transferred a partial file (caused by: transfer "
            "closed with outstanding read data remaining)");
  // Once the token is cancelled, the same transfer error is reported as the abort and its own text
  // is dropped.
  token.cancel();
  EXPECT_EQ(format_ai_error(reader.read_failure(cut)), "abort error: Request was aborted");
}

TEST(Sse, AHugeLineFailsInsteadOfGrowingForever) {
  SseReader reader{http::CancelToken()};
  const std::string block(1024 * 1024, 'x');
  reader.on_chunk("data: ");
  SseRead step = SseNeedMore{};
  // The prefix and 16 blocks make 16 MiB and 6 bytes, just over the bound. The limit of 17 rounds
  // ends the loop even if no error ever comes.
  for (int i = 0; i < 17 && std::holds_alternative<SseNeedMore>(step); ++i) {
    reader.on_chunk(block);
    step = reader.read();
  }
  ASSERT_TRUE(std::holds_alternative<AiError>(step));
  EXPECT_EQ(format_ai_error(std::get<AiError>(step)),
            "sse error: event stream line or event longer than 16 MiB");
  // The failure is lasting: a later read_view gives no event and stopped() repeats the error.
  http::SseEventView event;
  EXPECT_FALSE(reader.read_view(event));
  const SseStop stop = reader.stopped();
  ASSERT_TRUE(std::holds_alternative<AiError>(stop));
  EXPECT_EQ(format_ai_error(std::get<AiError>(stop)),
            "sse error: event stream line or event longer than 16 MiB");
}

}  // namespace
}  // namespace qel::ai
