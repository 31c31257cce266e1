// The websearch tool through its real entry, with both services played by a
// local scripted server that records every request.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "qel/harness/plugin_fixture.hpp"
#include "qel/http/testing/servers.hpp"
#include "qel/json/json.hpp"

namespace qel::websearch::testing {
namespace {

using http::testing::ScriptedServer;
using json::Value;

// Loads the built plugin into a test host and drives it through that host, while one scripted
// server plays both services under two paths. The server is shared by the whole suite and reset
// before each test, and the endpoint variables point the search at it. A test typically scripts
// the replies with serve, runs call, then checks the status, the text or details, and the requests
// the server recorded. Tests that make several calls reset the server in between where earlier
// requests must not count.
Value parse(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Value();
}

// A scripted answer with a JSON body.
Value answer(int status, const Value& body) {
  return Value::array({Value{{"status", status}, {"body", json::write(body)}}});
}

// Takes the body as raw text, so a reply can hold something that is not JSON.
Value answer_text(int status, const std::string& body) {
  return Value::array({Value{{"status", status}, {"body", body}}});
}

// Texts and links are numbered from 0 (t0 with u0, t1 with u1), and each entry becomes one item of
// the search.
Value topics(int count) {
  Value list = Value::array();
  for (int i = 0; i < count; ++i)
    list.push_back(Value{{"Text", "t" + std::to_string(i)}, {"FirstURL", "u" + std::to_string(i)}});
  return list;
}

using harness::testing::ToolReply;

// Gives each test a freshly loaded plugin and a reset server. The environment is set per test
// because the search reads its endpoints and proxies from it on each call.
class WebSearch : public harness::testing::PluginTest {
 protected:
  // The raw pointer takes over ownership, so TearDownTestSuite has to delete it. A failed start
  // leaves it null, which SetUp checks before each test.
  static void SetUpTestSuite() { server_ = ScriptedServer::start().release(); }
  static void TearDownTestSuite() { delete server_; }

  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    server_->reset();
    // A proxy set on the machine that runs the tests would draw the requests away from the local
    // server.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      ::unsetenv(name);
    }
    ::setenv("QEL_WEBSEARCH_INSTANT_URL", server_->url("/ddg").c_str(), 1);
    ::setenv("QEL_WEBSEARCH_WIKI_URL", server_->url("/w/api.php").c_str(), 1);
    // Registration happens inside the load, and 0 means that the host's table was accepted.
    ASSERT_EQ(load_plugin(QEL_WEBSEARCH_PATH), 0u);
  }
  void TearDown() override {
    PluginTest::TearDown();
    ::unsetenv("QEL_WEBSEARCH_INSTANT_URL");
    ::unsetenv("QEL_WEBSEARCH_WIKI_URL");
  }

  // The two paths must match those SetUp puts into the endpoint variables.
  void serve(const Value& instant, const Value& wiki) {
    server_->script("/ddg", instant);
    server_->script("/w/api.php", wiki);
  }

  // One whole call, answered in one poll with a single text item.
  ToolReply call(const Value& arguments) {
    ToolReply reply = harness::testing::tool_reply(host_->call_tool("websearch", arguments));
    EXPECT_EQ(reply.polls, 1u);
    // Status 1 is success and 2 is failure. Only a success carries a result with content; a
    // failure is read through its text.
    if (reply.status == 1) {
      EXPECT_EQ(json::write(reply.result["content"]),
                json::write(Value::array({Value{{"type", "text"}, {"text", reply.content}}})));
    }
    return reply;
  }

  // The paths the services were asked for, in order.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const Value& request : server_->requests()) out.push_back(request["path"]);
    return out;
  }

  static ScriptedServer* server_;
};

ScriptedServer* WebSearch::server_ = nullptr;

TEST_F(WebSearch, RegistersTheToolWithItsTexts) {
  const auto registrations = host_->registrations();
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].kind, "tool");
  EXPECT_EQ(registrations[0].name, "websearch");
  // The texts themselves are pinned by tests/golden/list.txt.
  EXPECT_FALSE(registrations[0].description.empty());
  // An empty list means that the checker found nothing to object to in the schema.
  EXPECT_EQ(harness::testing::schema_faults(registrations[0].parameters),
            std::vector<std::string>{});
}

// Each of the four tables is spoiled in one way. The library itself loads every time; the refusal
// comes back as the entry's code, and nothing may be registered.
TEST_F(WebSearch, RegistrationChecksTheTable) {
  struct Case {
    harness::TableOptions table;
    uint32_t code;
  };
  std::vector<Case> cases(4);
  cases[0].table.null_table = true;
  cases[0].code = 2;
  cases[1].table.abi_version = 5;
  cases[1].code = 1;
  cases[2].table.table_size = 143;
  cases[2].code = 3;
  cases[3].table.null_slots = std::set<std::string>{"register_tool"};
  cases[3].code = 1;
  for (const Case& c : cases) {
    // The fixture's host already holds a good registration, so each case gets a host of its own.
    harness::Host host;
    auto loaded = host.load(QEL_WEBSEARCH_PATH, c.table);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(*loaded, c.code);
    EXPECT_TRUE(host.registrations().empty());
  }
}

TEST_F(WebSearch, BadArgumentsFailBeforeAnyRequest) {
  struct Case {
    Value arguments;
    std::string message;
  };
  // A missing query and one of another type share a message, while a string of white space gets
  // the other. The row with U+3000, U+00A0 and U+2028 shows that trimming covers Unicode spaces
  // and not just ASCII ones.
  const Case cases[] = {
      {Value::object(), "query is required"},
      {Value{{"query", 5}}, "query is required"},
      {Value{{"query", nullptr}}, "query is required"},
      {Value{{"query", " \t \n"}}, "query must not be empty"},
      {Value{{"query", "\u3000\u00a0\u2028"}}, "query must not be empty"},
      {Value{{"query", ""}, {"limit", 3}}, "query must not be empty"},
  };
  for (const Case& c : cases) {
    const ToolReply got = call(c.arguments);
    EXPECT_EQ(got.status, 2u) << c.arguments;
    EXPECT_EQ(got.text, c.message) << c.arguments;
  }
  // Arguments that are no object, or not JSON at all, are accepted by start and end as a missing
  // query at the poll. They have to be passed as raw text, so the start, poll and release steps
  // are done by hand.
  for (const char* raw : {"[1,2]", "\"text\"", "not json"}) {
    auto token = host_->start("websearch", raw);
    ASSERT_TRUE(token.ok());
    auto polled = host_->poll("websearch", *token);
    ASSERT_TRUE(polled.ok());
    EXPECT_EQ(polled->status, 2u);
    EXPECT_EQ(polled->text, "query is required") << raw;
    ASSERT_TRUE(host_->release("websearch", *token).ok());
  }
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(WebSearch, SendsTheTrimmedQueryFormEncodedWithItsUserAgent) {
  serve(answer(200, Value::object()), answer(200, Value::object()));
  // The U+2003, the tab and the spaces at the ends are trimmed, while the inner space stays. The
  // rest becomes a%26b%3Dc*d+%C3%A9: "&" and "=" are escaped, "*" is kept, the space turns into
  // "+" and "é" into its two bytes.
  const ToolReply got = call(Value{{"query", "\u2003 a&b=c*d \u00e9 \t"}});
  ASSERT_EQ(got.status, 1u) << got.text;
  EXPECT_EQ(got.content, "Found 0 web reference(s) for \"a&b=c*d \u00e9\":\n");
  EXPECT_EQ(json::write(got.details),
            R"({"query":"a&b=c*d é","count":0,"results":[],"failed":[]})");
  const Value requests = server_->requests();
  // The empty instant answer leaves the list below the default limit of 5, so the encyclopedia is
  // asked as well.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], "/ddg");
  // The query is recorded undecoded, so this pins the escapes and the order of the parameters.
  EXPECT_EQ(requests[0]["query"], "q=a%26b%3Dc*d+%C3%A9&format=json&no_html=1&skip_disambig=1");
  EXPECT_EQ(requests[1]["path"], "/w/api.php");
  EXPECT_EQ(requests[1]["query"],
            "action=query&list=search&srsearch=a%26b%3Dc*d+%C3%A9&srlimit=8&format=json&origin=*");
  for (const Value& request : requests) {
    EXPECT_EQ(request["method"], "GET");
    // The headers are counted so that a second User-Agent would be noticed too.
    int agents = 0;
    for (const Value& header : request["headers"]) {
      if (header[0].get<std::string>() == "User-Agent") {
        ++agents;
        EXPECT_EQ(header[1], "qel-websearch/0.1");
      }
    }
    EXPECT_EQ(agents, 1);
  }
}

TEST_F(WebSearch, BuildsItemsFromBothSourcesInOrder) {
  // Yields four items: the abstract, One, and the two topics of the nested group. The link 7 is
  // not a string and leaves the URL empty, an empty text still makes an item, and the text 4 makes
  // none.
  const Value instant = {
      {"Heading", "Rust"},
      {"AbstractText", "A language."},
      {"AbstractURL", "https://rust-lang.org"},
      {"RelatedTopics",
       Value::array({
           Value{{"Text", "One"}, {"FirstURL", "https://d/1"}},
           Value{{"Name", "Group"},
                 {"Topics", Value::array({Value{{"Text", "Two"}, {"FirstURL", 7}},
                                          Value{{"Text", ""}, {"FirstURL", "https://d/3"}}})}},
           Value{{"Text", 4}, {"FirstURL", "https://d/skipped"}},
       })},
  };
  // After four items a limit of 7 has room for three of these hits, so Far is left out. The
  // upper-case opening tag stays while both closing ones are removed. The hit without a title
  // takes the query, and the page ids -3 and 2.5 become 0.
  const Value wiki = {
      {"query",
       {{"search", Value::array({
                       Value{{"title", "Rust (language)"},
                             {"pageid", 4879},
                             {"snippet",
                              "<span class=\"searchmatch\">Rust</span> is <b>fast</b> &amp; "
                              "<SPAN class=\"searchmatch\">x</span>"}},
                       Value{{"pageid", -3}, {"snippet", 9}},
                       Value{{"title", "Frac"}, {"pageid", 2.5}},
                       Value{{"title", "Far"}, {"pageid", 12}},
                   })}}},
  };
  serve(answer(200, instant), answer(200, wiki));
  const ToolReply got = call(Value{{"query", " rust "}, {"limit", 7}});
  ASSERT_EQ(got.status, 1u) << got.text;
  // A line of just two spaces stands for an empty URL or snippet.
  EXPECT_EQ(got.content,
            "Found 7 web reference(s) for \"rust\":\n"
            "\n- Rust\n  https://rust-lang.org\n  A language.\n"
            "\n- One\n  https://d/1\n  One\n"
            "\n- Two\n  \n  Two\n"
            "\n- \n  https://d/3\n  \n"
            "\n- Rust (language)\n  https://en.wikipedia.org/?curid=4879\n"
            "  Rust is <b>fast</b> &amp; <SPAN class=\"searchmatch\">x\n"
            "\n- rust\n  https://en.wikipedia.org/?curid=0\n  \n"
            "\n- Frac\n  https://en.wikipedia.org/?curid=0\n  \n");
  EXPECT_EQ(got.details["count"], 7u);
  EXPECT_EQ(got.details["failed"], Value::array());
  // Compared as written JSON, so the order of the keys is pinned too.
  EXPECT_EQ(
      json::write(got.details["results"][0]),
      R"({"title":"Rust","url":"https://rust-lang.org","snippet":"A language.","source":"duckduckgo"})");
  // Items 3 and 4 sit on either side of the change from the first service to the second.
  EXPECT_EQ(got.details["results"][4]["source"], "wikipedia");
  EXPECT_EQ(got.details["results"][3]["source"], "duckduckgo");
}

TEST_F(WebSearch, TheAbstractNeedsTextAndTakesTheQueryWithoutAHeading) {
  struct Case {
    Value instant;
    std::string first_title;  // empty: no abstract item
  };
  // The query replaces a heading that is missing or not a string, but an empty heading stays as an
  // empty title. In the last row the abstract is empty, so the heading alone makes no item.
  const Case cases[] = {
      {Value{{"AbstractText", "About it"}}, "the query"},
      {Value{{"AbstractText", "About it"}, {"Heading", ""}}, ""},
      {Value{{"AbstractText", "About it"}, {"Heading", 3}}, "the query"},
      {Value{{"AbstractText", ""}, {"Heading", "H"}}, "-"},
  };
  for (const Case& c : cases) {
    server_->reset();
    serve(answer(200, c.instant), answer(200, Value::object()));
    const ToolReply got = call(Value{{"query", "the query"}});
    ASSERT_EQ(got.status, 1u);
    // The dash marks the row that expects no item; an empty first_title is a title to compare
    // with.
    if (c.first_title == "-") {
      EXPECT_EQ(got.details["count"], 0u);
      continue;
    }
    ASSERT_EQ(got.details["count"], 1u);
    EXPECT_EQ(got.details["results"][0]["title"], c.first_title);
    // None of the rows has an AbstractURL.
    EXPECT_EQ(got.details["results"][0]["url"], "");
    EXPECT_EQ(got.details["results"][0]["snippet"], "About it");
  }
}

TEST_F(WebSearch, TheLimitCountsOnlyUnsignedIntegers) {
  // Thirty topics are more than the largest limit of 20, so the count depends on the limit alone.
  serve(answer(200, Value{{"RelatedTopics", topics(30)}}), answer(200, Value::object()));
  struct Case {
    std::string limit;  // JSON text; empty: absent
    uint64_t count;
  };
  // The first line holds the accepted values with their clamping: 0 gives 1, and 25 gives 20. All
  // the others fall back to 5, including 3.0 and 1e1, which are whole but read as floats, and
  // 18446744073709551616, which is one past the 64-bit range.
  const Case cases[] = {
      {"0", 1},     {"1", 1},    {"7", 7},    {"20", 20}, {"25", 20}, {"18446744073709551615", 20},
      {"", 5},      {"-3", 5},   {"2.5", 5},  {"3.0", 5}, {"1e1", 5}, {"18446744073709551616", 5},
      {"\"7\"", 5}, {"true", 5}, {"null", 5},
  };
  for (const Case& c : cases) {
    Value arguments{{"query", "q"}};
    // Parsing the text lets the JSON reader choose the number's type, as it would for arguments
    // sent by a host.
    if (!c.limit.empty()) arguments["limit"] = parse(c.limit);
    const ToolReply got = call(arguments);
    ASSERT_EQ(got.status, 1u) << c.limit;
    EXPECT_EQ(got.details["count"], c.count) << c.limit;
  }
  // The instant answer filled every limit: the encyclopedia is never asked.
  for (const std::string& path : paths()) EXPECT_EQ(path, "/ddg");
}

TEST_F(WebSearch, TheEncyclopediaFillsUpToTheLimitAndAtMostEightHits) {
  Value hits = Value::array();
  for (int i = 0; i < 10; ++i) hits.push_back(Value{{"title", "w"}, {"pageid", i}});
  serve(answer(200, Value{{"RelatedTopics", topics(3)}}),
        answer(200, Value{{"query", {{"search", hits}}}}));
  // Three topics leave room for two of the hits.
  EXPECT_EQ(call(Value{{"query", "q"}, {"limit", 5}}).details["count"], 5u);
  // Three topics and the ten served hits make 13. The search takes hits until its own limit is
  // reached and leaves the number 8 to the srlimit parameter.
  EXPECT_EQ(call(Value{{"query", "q"}, {"limit", 20}}).details["count"], 13u);
  // Clears the requests of the two calls above, so that paths() covers the last call alone.
  server_->reset();
  serve(answer(200, Value{{"AbstractText", "a"}}),
        answer(200, Value{{"query", {{"search", hits}}}}));
  // The abstract fills a limit of 1 by itself, so the encyclopedia is not asked.
  EXPECT_EQ(call(Value{{"query", "q"}, {"limit", 1}}).details["count"], 1u);
  EXPECT_EQ(paths(), std::vector<std::string>{"/ddg"});
}

TEST_F(WebSearch, StatusesAndBodiesOfTheTwoServices) {
  // A hit with neither page id nor snippet is still enough for one item.
  const Value hit = Value{{"query", {{"search", Value::array({Value{{"title", "w"}}})}}}};
  struct Case {
    std::string name;
    Value instant;
    Value wiki;
    uint32_t status;
    std::string message_prefix;  // status 2
    uint64_t count;              // status 1
    bool wiki_failed;
  };
  // The first service is judged by its body: a 500 with JSON passes, a 503 with plain text does
  // not. The encyclopedia is judged by its status: 404 and 500 count as failed although their body
  // holds a hit, while an unreadable or unexpected body gives no hits and no failure.
  const Case cases[] = {
      {"instant error status with JSON is no failure", answer(500, Value::object()),
       answer(200, hit), 1, "", 1, false},
      {"instant answer not JSON", answer_text(200, "<html>"), answer(200, hit), 2,
       "invalid search response: ", 0, false},
      {"instant error status not JSON", answer_text(503, "busy"), answer(200, hit), 2,
       "invalid search response: ", 0, false},
      {"instant body cut short",
       Value::array({Value{{"content_length", 100}, {"body", "{}"}, {"then", "cut"}}}),
       answer(200, hit), 2, "invalid search response: request or response body error", 0, false},
      {"encyclopedia 404", answer(200, Value::object()), answer(404, hit), 1, "", 0, true},
      {"encyclopedia 500", answer(200, Value::object()), answer(500, hit), 1, "", 0, true},
      {"encyclopedia not JSON", answer(200, Value::object()), answer_text(200, "nope"), 1, "", 0,
       false},
      {"encyclopedia without a hit array", answer(200, Value::object()),
       answer(200, Value{{"query", {{"search", 3}}}}), 1, "", 0, false},
      {"encyclopedia cut before the head", answer(200, Value::object()),
       Value::array(
           {Value{{"head_delay_ms", 0}, {"body", ""}, {"then", "cut"}, {"framing", "close"}}}),
       1, "", 0, false},
  };
  for (const Case& c : cases) {
    server_->reset();
    serve(c.instant, c.wiki);
    const ToolReply got = call(Value{{"query", "q"}});
    ASSERT_EQ(got.status, c.status) << c.name << ": " << got.text;
    if (c.status == 2) {
      // Only the start is compared, since the rest is worded by the JSON reader or the HTTP layer.
      EXPECT_TRUE(got.text.starts_with(c.message_prefix)) << c.name << ": " << got.text;
      continue;
    }
    EXPECT_EQ(got.details["count"], c.count) << c.name;
    EXPECT_EQ(got.details["failed"], c.wiki_failed ? Value::array({"wikipedia"}) : Value::array())
        << c.name;
  }
}

// Nothing asks for a content coding: a compressed reply is named as one.
// The primary service's fails the call; the encyclopedia's is an unreadable
// body (no hits, no failure) unless its status already failed it.
TEST_F(WebSearch, ACompressedReplyIsNamedAsSuch) {
  // {"ok":true} in gzip.
  const Value gzip = Value{{"headers", Value::array({Value::array({"Content-Encoding", "gzip"})})},
                           {"pieces", Value::array({{{"hex",
                                                      "1f8b0800000000000203ab56cacf56b22a292a4dad0"
                                                      "500905fd4a70b000000"}}})}};
  const std::string refusal =
      "response body uses content coding gzip, which was not asked for and is not decoded";
  // The same coded body under an error status shows that the status alone puts the encyclopedia on
  // the failed list.
  Value coded_500 = gzip;
  coded_500["status"] = 500;

  serve(Value::array({gzip}), answer(200, Value::object()));
  ToolReply got = call(Value{{"query", "q"}});
  ASSERT_EQ(got.status, 2u) << got.text;
  EXPECT_EQ(got.text, "invalid search response: request or response body error for url (" +
                          server_->url("/ddg") +
                          "?q=q&format=json&no_html=1&skip_disambig=1): " + refusal);

  for (const auto& [wiki, failed] :
       {std::pair{gzip, Value::array()}, std::pair{coded_500, Value::array({"wikipedia"})}}) {
    server_->reset();
    serve(answer(200, Value{{"AbstractText", "a"}}), Value::array({wiki}));
    got = call(Value{{"query", "q"}});
    ASSERT_EQ(got.status, 1u) << got.text;
    // The one item is the abstract; the coded reply adds none.
    EXPECT_EQ(got.details["count"], 1u);
    EXPECT_EQ(got.details["failed"], failed);
  }
}

// Valid JSON of `size` bytes: the object, then white space.
Value padded_answer(const Value& body, size_t size) {
  // The size must be at least the length of the written body, as the unsigned difference would
  // otherwise wrap to a huge count. JSON allows white space after the object, so the padding
  // changes the length and not the meaning.
  const std::string text = json::write(body);
  return Value::array(
      {Value{{"body", text}, {"repeat", {{"data", " "}, {"count", size - text.size()}}}}});
}

TEST_F(WebSearch, AReplyPastFourMebibytesFailsItsSource) {
  // Repeats the search's own kReplyLimit, which is private to its source file, so the two have to
  // change together.
  constexpr size_t kLimit = 4 * 1024 * 1024;
  const Value hit = Value{{"query", {{"search", Value::array({Value{{"title", "w"}}})}}}};
  const Value instant = Value{{"AbstractText", "a"}};

  // At exactly the limit both replies are accepted and give one item each.
  serve(padded_answer(instant, kLimit), padded_answer(hit, kLimit));
  ToolReply got = call(Value{{"query", "q"}});
  ASSERT_EQ(got.status, 1u) << got.text;
  EXPECT_EQ(got.details["count"], 2u);
  EXPECT_EQ(got.details["failed"], Value::array());

  server_->reset();
  // One byte more makes the encyclopedia a failed source, and the abstract is still returned.
  serve(padded_answer(instant, kLimit), padded_answer(hit, kLimit + 1));
  got = call(Value{{"query", "q"}});
  ASSERT_EQ(got.status, 1u) << got.text;
  EXPECT_EQ(got.details["count"], 1u);
  EXPECT_EQ(got.details["failed"], Value::array({"wikipedia"}));

  server_->reset();
  // From the first service an oversized reply, here 32 MiB, ends the call. The single recorded
  // path shows that the encyclopedia is not tried in its place.
  serve(padded_answer(instant, 8 * kLimit), answer(200, hit));
  got = call(Value{{"query", "q"}});
  ASSERT_EQ(got.status, 2u);
  EXPECT_EQ(got.text, "invalid search response: response exceeded 4 MiB");
  EXPECT_EQ(paths(), std::vector<std::string>{"/ddg"});
}

TEST_F(WebSearch, ARedirectIsNeverFollowed) {
  // The Location leads to a path on the same server that would answer with an abstract, so
  // following it would show in the recorded paths.
  const Value moved = Value::array(
      {Value{{"status", 302},
             {"headers", Value::array({Value::array({"Location", server_->url("/local")})})}}});
  server_->script("/local", answer(200, Value{{"AbstractText", "local"}}));

  // From the encyclopedia a redirect is one more status outside 200 to 299, so the call succeeds
  // without its hits.
  serve(answer(200, Value::object()), moved);
  ToolReply got = call(Value{{"query", "q"}});
  ASSERT_EQ(got.status, 1u) << got.text;
  EXPECT_EQ(got.details["count"], 0u);
  EXPECT_EQ(got.details["failed"], Value::array({"wikipedia"}));

  // From the first service the redirect ends the call. There is no reset before this, so the loop
  // at the end checks the requests of both calls.
  serve(moved, answer(200, Value::object()));
  got = call(Value{{"query", "q"}});
  ASSERT_EQ(got.status, 2u);
  EXPECT_EQ(got.text, "web search failed: redirect not followed for url (" + server_->url("/ddg") +
                          "?q=q&format=json&no_html=1&skip_disambig=1): 302 Found");
  for (const std::string& path : paths()) EXPECT_NE(path, "/local");
}

TEST_F(WebSearch, UnreachableServices) {
  // A port that nothing is expected to listen on, so the connection fails before any head arrives.
  const std::string dead = "http://127.0.0.1:" + std::to_string(http::testing::free_port());
  serve(answer(200, Value::object()), answer(200, Value::object()));
  ::setenv("QEL_WEBSEARCH_WIKI_URL", (dead + "/w/api.php").c_str(), 1);
  // The variable was changed after the plugin was loaded and still takes effect, because the
  // endpoint is looked up in each call.
  ToolReply got = call(Value{{"query", "q"}});
  ASSERT_EQ(got.status, 1u);
  // Without a head the source counts as failed, unlike a body that breaks off after a good status.
  EXPECT_EQ(got.details["failed"], Value::array({"wikipedia"}));

  ::setenv("QEL_WEBSEARCH_INSTANT_URL", (dead + "/").c_str(), 1);
  got = call(Value{{"query", "q"}});
  ASSERT_EQ(got.status, 2u);
  // The end of the message is left open, since it gives the cause of the failed connection.
  EXPECT_TRUE(got.text.starts_with("web search failed: error sending request for url (" + dead +
                                   "/?q=q&format=json&no_html=1&skip_disambig=1): "))
      << got.text;
}

TEST_F(WebSearch, AProxyFromTheEnvironmentCarriesBothRequests) {
  // Names under .invalid do not resolve, so the requests can reach the server only by way of the
  // proxy.
  serve(answer(200, Value::object()), answer(200, Value::object()));
  ::setenv("QEL_WEBSEARCH_INSTANT_URL", "http://instant.invalid/ddg", 1);
  ::setenv("QEL_WEBSEARCH_WIKI_URL", "http://wiki.invalid/w/api.php", 1);
  ::setenv("HTTP_PROXY", server_->url("").c_str(), 1);
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);  // the upper-case name wins
  // The proxy variables are cleared right after the call, before the first ASSERT, because a
  // failed ASSERT leaves the function at once.
  const ToolReply got = call(Value{{"query", "q"}});
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("http_proxy");
  ASSERT_EQ(got.status, 1u) << got.text;
  const Value requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // Both requests arrive at one server, and the recorded host tells which service each was meant
  // for.
  EXPECT_TRUE(requests[0]["proxied"].get<bool>());
  EXPECT_EQ(requests[0]["host"], "instant.invalid");
  EXPECT_EQ(requests[1]["host"], "wiki.invalid");
}

TEST_F(WebSearch, PollsAfterTheFirstAndAfterCancel) {
  serve(answer(200, Value::object()), answer(200, Value::object()));
  auto token = host_->start("websearch", R"({"query":"q"})");
  ASSERT_TRUE(token.ok());
  // This poll runs the whole search and completes the call. The next one answers with status 2 and
  // does not give the result again.
  EXPECT_EQ(host_->poll("websearch", *token)->status, 1u);
  auto again = host_->poll("websearch", *token);
  EXPECT_EQ(again->status, 2u);
  EXPECT_EQ(again->text, "websearch polled after completion");
  // Cancelling a completed call is accepted and changes the message that later polls get.
  ASSERT_TRUE(host_->cancel("websearch", *token).ok());
  EXPECT_EQ(host_->poll("websearch", *token)->text, "websearch cancelled");
  ASSERT_TRUE(host_->release("websearch", *token).ok());
  // After the release the token is unknown, and a poll still answers with a message. The token 0
  // has a message of its own.
  EXPECT_EQ(host_->poll("websearch", *token)->text, "invalid or destroyed tool handle");
  EXPECT_EQ(host_->poll("websearch", 0)->text, "null websearch handle");

  // A failed first poll completes the call too.
  token = host_->start("websearch", R"({"query":" "})");
  EXPECT_EQ(host_->poll("websearch", *token)->text, "query must not be empty");
  EXPECT_EQ(host_->poll("websearch", *token)->text, "websearch polled after completion");
  ASSERT_TRUE(host_->release("websearch", *token).ok());

  // Drops the requests of the first part, so the empty list at the end speaks for the cancelled
  // call alone.
  server_->reset();
  token = host_->start("websearch", R"({"query":"q"})");
  // Cancelled before its first poll, the call never reaches the server: start by itself sends
  // nothing.
  ASSERT_TRUE(host_->cancel("websearch", *token).ok());
  auto cancelled = host_->poll("websearch", *token);
  EXPECT_EQ(cancelled->status, 2u);
  EXPECT_EQ(cancelled->text, "websearch cancelled");
  ASSERT_TRUE(host_->release("websearch", *token).ok());
  EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
}  // namespace qel::websearch::testing
