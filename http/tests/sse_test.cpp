// The splitter fed the way a body arrives: in pieces that may cut a line, a
// CR LF pair, a character or the byte-order mark.
#include "qel/http/sse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::http {
namespace {

using Options = SseOptions;

// What split() shows of the events `next` gives (owned or borrowed ones).
template <class Next>
std::vector<std::string> split_by(const std::vector<std::string>& pieces, Options options,
                                  Next next_of) {
  SseSplitter splitter(options);
  std::vector<std::string> out;
  const auto drain = [&] {
    while (true) {
      auto next = next_of(splitter);
      if (!next) {
        const SseFault& fault = next.fault();
        out.push_back(fault.kind == SseFault::Kind::TooLong
                          ? "!too long"
                          : "!utf-8 at " + std::to_string(fault.offset) + " length " +
                                std::to_string(fault.length) + " in " + fault.line);
        return false;
      }
      if (!*next) return true;
      std::string shown = (*next)->event ? std::string(*(*next)->event) + "|" : "";
      shown += (*next)->data;
      for (const std::string& line : (*next)->lines) shown += " [" + line + "]";
      out.push_back(shown);
    }
  };
  for (const std::string& piece : pieces) {
    splitter.feed(piece);
    if (!drain()) return out;
  }
  out.push_back("|end");
  splitter.finish();
  drain();
  return out;
}

// Every event the pieces give, drained after each piece, then "|end" and
// what the end of the body frees; a fault ends the list with its kind and
// place. The borrowed events must show the same: they are read from buffers
// the next call reuses.
std::vector<std::string> split(const std::vector<std::string>& pieces, Options options = {}) {
  const std::vector<std::string> owned =
      split_by(pieces, options, [](SseSplitter& splitter) { return splitter.next(); });
  const auto borrowed = [](SseSplitter& splitter) -> Result<std::optional<SseEventView>, SseFault> {
    SseEventView event;
    if (splitter.next_view(event)) return std::optional(event);
    if (const SseFault* fault = splitter.fault()) return *fault;
    return std::optional<SseEventView>();
  };
  EXPECT_EQ(split_by(pieces, options, borrowed), owned);
  return owned;
}

Options with(Options::InvalidUtf8 utf8,
             Options::ByteOrderMark mark = Options::ByteOrderMark::Strip) {
  Options options;
  options.invalid_utf8 = utf8;
  options.byte_order_mark = mark;
  return options;
}

TEST(SseSplitter, FramesEventsByTheStandard) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> events;
    Options options = {};
  };
  Options lines;
  lines.keep_lines = true;
  Options lf_only;
  lf_only.line_ends = Options::LineEnds::LineFeed;
  const std::vector<Case> cases = {
      {"LF", {"data: a\ndata: b\n\n"}, {"a\nb", "|end"}},
      {"CR LF", {"data: a\r\ndata: b\r\n\r\n"}, {"a\nb", "|end"}},
      {"CR", {"data: a\rdata: b\r\r"}, {"a\nb", "|end"}},
      {"CR LF cut between pieces", {"data: a\r", "\ndata: b\r", "\n\r", "\n"}, {"a\nb", "|end"}},
      {"CR then a blank line in the next piece", {"data: a\r", "\r"}, {"a", "|end"}},
      {"line cut anywhere", {"da", "ta", ": a", "\n", "\n"}, {"a", "|end"}},
      {"data without a space, with two", {"data:x\n\ndata:  x\n\n"}, {"x", " x", "|end"}},
      {"field without colon", {"data\n\ndata\ndata\n\n"}, {"", "\n", "|end"}},
      {"comments and unknown fields only", {": c\n\nid: 1\nretry: 5\nfoo\n\n"}, {"|end"}},
      {"event name alone dispatches", {"event: ping\n\n"}, {"ping|", "|end"}},
      {"the last event name wins", {"event: a\nevent: b\ndata: d\n\n"}, {"b|d", "|end"}},
      {"field names are exact", {"Data: x\ndata : y\n\n"}, {"|end"}},
      {"last line needs no line end", {"data: one\n\ndata: last"}, {"one", "|end", "last"}},
      {"open event closes at the end", {"data: x\n"}, {"|end", "x"}},
      {"lines kept, comments too",
       {": c\nid: 7\ndata: d\n\n"},
       {"d [: c] [id: 7] [data: d]", "|end"},
       lines},
      {"lines of an undispatched event dropped",
       {": c\n\ndata: d\n\n"},
       {"d [data: d]", "|end"},
       lines},
      {"LF only: a CR is text", {"data: a\rb\r\n\r\ndata: c\n\n"}, {"a\rb\r\nc", "|end"}, lf_only},
  };
  for (const Case& c : cases) EXPECT_EQ(split(c.pieces, c.options), c.events) << c.name;
}

TEST(SseSplitter, TheMarkAndInvalidUtf8FollowTheirPolicies) {
  using U = Options::InvalidUtf8;
  using M = Options::ByteOrderMark;
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    Options options;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"mark stripped",
       {"\xEF\xBB\xBF"
        "data: a\n\n"},
       with(U::Replace),
       {"a", "|end"}},
      {"mark split across pieces",
       {"\xEF", "\xBB",
        "\xBF"
        "data: a\n\n"},
       with(U::Replace),
       {"a", "|end"}},
      {"mark kept makes the field unknown",
       {"\xEF\xBB\xBF"
        "data: a\n\n"},
       with(U::Replace, M::Keep),
       {"|end"}},
      {"mark on a later line is no mark",
       {"data: a\n\n\xEF\xBB\xBF"
        "data: b\n\n"},
       with(U::Replace),
       {"a", "|end"}},
      {"only one mark is stripped",
       {"\xEF\xBB\xBF\xEF\xBB\xBF"
        "data: a\n\n"},
       with(U::Replace),
       {"|end"}},
      {"character split across pieces",
       {"data: \xE2\x82", "\xAC\n\n"},
       with(U::Fail),
       {"\xE2\x82\xAC", "|end"}},
      {"replaced",
       {"data: a\xFF"
        "b\n\n"},
       with(U::Replace),
       {"a\xEF\xBF\xBD"
        "b",
        "|end"}},
      {"replaced per subpart",
       {"data: \xE2\x82\xF0\n\n"},
       with(U::Replace),
       {"\xEF\xBF\xBD\xEF\xBF\xBD", "|end"}},
      {"unfinished at the end replaced",
       {"data: a\xE2\x82"},
       with(U::Replace),
       {"|end", "a\xEF\xBF\xBD"}},
      {"fails at its line, earlier events delivered",
       {"data: a\n\ndata: x\xE2\x82\n\n"},
       with(U::Fail),
       {"a", "!utf-8 at 7 length 2 in data: x\xE2\x82"}},
      {"fault offset counts the mark",
       {"\xEF\xBB\xBF\xFF\n"},
       with(U::Fail),
       {"!utf-8 at 3 length 1 in \xEF\xBB\xBF\xFF"}},
      {"a comment fails too",
       {": \xC0\xAF\n"},
       with(U::Fail),
       {"!utf-8 at 2 length 1 in : \xC0\xAF"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split(c.pieces, c.options), c.events) << c.name;
}

TEST(SseSplitter, EveryCutGivesTheSameEvents) {
  const std::string body =
      "\xEF\xBB\xBF: hello\r\ndata: {\"a\":1}\r\n\r\nevent: e\rdata: \xC3\xA9\r\rdata\n"
      "data: two\n\n";
  const std::vector<std::string> whole = split({body});
  ASSERT_EQ(whole, (std::vector<std::string>{"{\"a\":1}", "e|\xC3\xA9", "\ntwo", "|end"}));
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    for (std::size_t second = cut; second <= body.size(); second += 7) {
      EXPECT_EQ(split({body.substr(0, cut), body.substr(cut, second - cut), body.substr(second)}),
                whole)
          << cut << " " << second;
    }
  }
}

// Lines of many windows: a line end, a character or an ill-formed byte at
// every place in a line, at every distance from its end, is found where it
// is, in one piece or cut anywhere.
TEST(SseSplitter, LongLinesEndAndAreCheckedWhereverTheByteFalls) {
  const Options fail = with(Options::InvalidUtf8::Fail);
  for (std::size_t at = 0; at < 40; ++at) {
    for (std::size_t gap = 0; gap < 18; ++gap) {
      const std::string before(at, 'a');
      const std::string after(gap, 'b');
      const std::string where = std::to_string(at) + " " + std::to_string(gap);
      EXPECT_EQ(split({"data: " + before + "\r" + "data: " + after + "\r\n\r\n"}),
                (std::vector<std::string>{before + "\n" + after, "|end"}))
          << where;
      const std::string character = before + "\xC3\xA9" + after;
      const std::string body = "data: " + character + "\n\ndata: " + after + "\n\n";
      for (std::size_t cut = gap % 5; cut <= body.size(); cut += 5) {
        EXPECT_EQ(split({body.substr(0, cut), body.substr(cut)}, fail),
                  (std::vector<std::string>{character, after, "|end"}))
            << where << " " << cut;
      }
      const std::string bad = "data: " + before + "\xFF" + after;
      EXPECT_EQ(
          split({bad + "\n\n"}, fail),
          (std::vector<std::string>{"!utf-8 at " + std::to_string(6 + at) + " length 1 in " + bad}))
          << where;
      EXPECT_EQ(split({bad + "\n\n"}),
                (std::vector<std::string>{before + "\xEF\xBF\xBD" + after, "|end"}))
          << where;
    }
  }
}

TEST(SseSplitter, ThePendingLimitCountsTheOpenLineAndItsEvent) {
  Options options;
  options.max_pending = 16;
  EXPECT_EQ(split({"data: 0123456789"}, options), (std::vector<std::string>{"|end", "0123456789"}));
  EXPECT_EQ(split({"data: 0123456789", "x"}, options), (std::vector<std::string>{"!too long"}));
  EXPECT_EQ(split({"data: 01234\ndata: 5", "6789"}, options),
            (std::vector<std::string>{"!too long"}));
  // A blank line starts the count afresh.
  EXPECT_EQ(split({"data: 0123456789\n\n", "data: 0123456789\n\n"}, options),
            (std::vector<std::string>{"0123456789", "0123456789", "|end"}));
}

TEST(SseSplitter, ARecycledEventLeavesNothingInTheNext) {
  Options options;
  options.keep_lines = true;
  SseSplitter splitter(options);
  splitter.feed("data: a first event long enough to own its buffer\n: note\n\ndata: b\n");
  auto first = splitter.next();
  ASSERT_TRUE(first && *first);
  // The next event is begun before the first comes back.
  auto more = splitter.next();
  ASSERT_TRUE(more && !*more);
  splitter.recycle(std::move(**first));
  splitter.feed("\nevent: e\ndata: c\n\n");
  auto second = splitter.next();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, (SseEvent{"b", std::nullopt, {"data: b"}}));
  splitter.recycle(std::move(**second));
  auto third = splitter.next();
  ASSERT_TRUE(third && *third);
  EXPECT_EQ(**third, (SseEvent{"c", "e", {"event: e", "data: c"}}));
}

}  // namespace
}  // namespace qel::http
