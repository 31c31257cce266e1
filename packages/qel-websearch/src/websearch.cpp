// The search itself: arguments, the two requests on one loop, the reference
// items and the text for the model.
#include "websearch.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include "qel/http/exchange.hpp"
#include "qel/http/proxy_env.hpp"
#include "qel/http/status_text.hpp"
#include "qel/http/url.hpp"
#include "qel/json/json.hpp"
#include "qel/json/member.hpp"
#include "qel/sdk/tool_result.hpp"
#include "qel/text/white_space.hpp"

namespace qel::websearch {
namespace {

// Runs one search from start to finish: it checks the arguments, builds both URLs and clients,
// asks the instant-answer service, and asks the encyclopedia only while the list is shorter than
// the limit. Both sources append to one vector of items, so its order is the order of the results,
// and it feeds both the text and the details. A failure of the first source ends the call; a
// failure of the second is only noted in the details.
constexpr std::string_view kInstantEndpoint = "https://api.duckduckgo.com/";
constexpr std::string_view kWikiEndpoint = "https://en.wikipedia.org/w/api.php";
constexpr std::string_view kWikiPageLink = "https://en.wikipedia.org/?curid=";
constexpr std::string_view kUserAgent = "qel-websearch/0.1";
constexpr auto kRequestTimeout = std::chrono::seconds(15);
constexpr uint64_t kDefaultLimit = 5;
constexpr uint64_t kMaxLimit = 20;
// A reply past this is not read further: the search uses a few kilobytes of
// it, and a hostile or broken service must not fill the host's memory.
constexpr size_t kReplyLimit = 4 * 1024 * 1024;

// One reference from either source. The source field is a view, so it may only point at text that
// outlives the item; here it is set from string literals.
struct Item {
  std::string title;
  std::string url;
  std::string snippet;
  std::string_view source;
};

// The endpoints can be pointed at local servers; the real services stay
// the defaults.
std::string endpoint(const char* variable, std::string_view fallback) {
  // A variable set to the empty string counts as unset and gives the default too.
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

// A non-negative integer written without fraction or exponent; the reader
// gives every other number (and integers past 64 bits) a float type.
std::optional<uint64_t> unsigned_integer(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  // The unsigned test comes first because is_number_integer also holds for unsigned values:
  // 18446744073709551615 read as int64_t would turn negative and be refused.
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  if (value->is_number_integer() && value->get<int64_t>() >= 0)
    return static_cast<uint64_t>(value->get<int64_t>());
  return std::nullopt;
}

// Turns the argument into a count from 1 to 20: 0 becomes 1, 25 becomes 20, and a missing,
// negative, fractional or non-number value becomes 5. Since the result is at least 1, the abstract
// can be added without a check against it.
uint64_t read_limit(const json::Value& arguments) {
  const auto limit = unsigned_integer(json::find_member(arguments, "limit"));
  if (!limit) return kDefaultLimit;
  if (*limit == 0) return 1;
  return std::min(*limit, kMaxLimit);
}

// application/x-www-form-urlencoded: a space becomes "+", the unreserved
// bytes and "*" stay, every other byte is escaped.
void append_form(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    // Without the cast, a signed char of 0x80 or above would give a negative index into kHex.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || c == '*' || c == '-' || c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High half first: "&" is 0x26 and becomes %26, and the two bytes of "é" become %C3%A9.
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
}

// Appends the pairs in the order given, with names and values both encoded. The first pair is
// joined with "?", so base must not hold a query string already.
std::string with_query(std::string_view base,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string url(base);
  char separator = '?';
  for (const auto& [name, value] : pairs) {
    url += separator;
    separator = '&';
    append_form(url, name);
    url += '=';
    append_form(url, value);
  }
  return url;
}

// Walks the topics depth first, so the items of a nested group land where the group stands. The
// limit counts the whole vector, including an abstract added before the first call.
void collect_related_topics(const json::Value* topics, std::vector<Item>& items, uint64_t limit) {
  if (items.size() >= limit || topics == nullptr || !topics->is_array()) return;
  for (const json::Value& entry : *topics) {
    if (items.size() >= limit) return;
    // The text serves as title and snippet. An entry without a string here adds no item of its
    // own, but its nested topics are still walked.
    if (const std::string* text = json::string_member(entry, "Text")) {
      const std::string* link = json::string_member(entry, "FirstURL");
      items.push_back(Item{*text, link != nullptr ? *link : "", *text, "duckduckgo"});
    }
    collect_related_topics(json::find_member(entry, "Topics"), items, limit);
  }
}

// Copies the stretches between the matches into a new string, which keeps the time linear. The
// searched text must not be empty: an empty one is found without moving the position on, and the
// loop would not end.
void erase_all(std::string& text, std::string_view what) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (size_t found; (found = text.find(what, at)) != std::string::npos; at = found + what.size())
    out.append(text, at, found - at);
  out.append(text, at);
  text = std::move(out);
}

// Removes exactly these two byte sequences. Other tags and entities stay, and a closing span goes
// even when its opening tag was spelled differently and was kept.
std::string strip_searchmatch_markup(std::string snippet) {
  erase_all(snippet, "<span class=\"searchmatch\">");
  erase_all(snippet, "</span>");
  return snippet;
}

struct Clients {
  std::shared_ptr<const http::Client> instant;
  std::shared_ptr<const http::Client> wiki;
};

// Builds a client for one URL with the proxy the environment names for it. Failure texts start
// with "builder error"; one that already does is passed on unchanged, so the prefix is not
// doubled.
Result<std::shared_ptr<const http::Client>> client_for(std::string_view target) {
  const http::ProxyEnv env{http::EnvCase::UpperFirst, nullptr,
                           "builder error: unsupported proxy scheme, use an http or https proxy."};
  auto proxy = http::proxy_from_env(env, target);
  if (!proxy) {
    if (proxy.error().starts_with("builder error")) return std::move(proxy).take_error();
    return fail("builder error: " + proxy.error());
  }
  http::ClientOptions options;
  options.proxy = std::move(*proxy);
  // A redirect is a failed source: neither service sends one, and following
  // it would let a reply steer the request anywhere, local addresses too.
  options.max_redirects = 0;
  auto client = http::Client::create(std::move(options));
  if (!client) return fail("builder error: " + client.error());
  return client;
}

bool is_redirect(const http::Exchange& reply) {
  return reply.head && reply.head->status >= 300 && reply.head->status <= 399;
}

// Relies on the exchange being allowed kReplyLimit + 1 bytes: a body of 4194304 bytes passes, and
// the one extra byte is what shows that the limit was crossed.
bool too_large(const http::Exchange& reply) {
  return reply.body.size() > kReplyLimit;
}

http::Request get(std::string url) {
  http::Request request;
  request.url = std::move(url);
  request.headers = {{"User-Agent", std::string(kUserAgent)}};
  request.timeout = kRequestTimeout;
  return request;
}

// The failed list can only name the encyclopedia, since a failure of the first service ends the
// call before this point.
json::Value details_of(std::string_view query, const std::vector<Item>& items, bool wiki_failed) {
  json::Value results = json::Value::array();
  for (const Item& item : items) {
    json::Value entry = json::Value::object();
    entry["title"] = item.title;
    entry["url"] = item.url;
    entry["snippet"] = item.snippet;
    entry["source"] = item.source;
    results.push_back(std::move(entry));
  }
  json::Value details = json::Value::object();
  details["query"] = query;
  details["count"] = static_cast<uint64_t>(items.size());
  details["results"] = std::move(results);
  details["failed"] = wiki_failed ? json::Value::array({"wikipedia"}) : json::Value::array();
  return details;
}

std::string text_of(std::string_view query, const std::vector<Item>& items) {
  std::string text = "Found " + std::to_string(items.size()) + " web reference(s) for \"";
  text += query;
  text += "\":\n";
  for (const Item& item : items) {
    text += "\n- " + item.title + "\n  " + item.url + "\n  " + item.snippet + "\n";
  }
  return text;
}

}  // namespace

sdk::ToolOutcome run_websearch(const json::Value& arguments) {
  const std::string* raw_query = json::string_member(arguments, "query");
  if (raw_query == nullptr) return sdk::ToolOutcome::failure("query is required");
  // From here on only the trimmed copy is used: in both URLs, as the fallback title and in the
  // result.
  const std::string query(text::trim_unicode_whitespace(*raw_query));
  if (query.empty()) return sdk::ToolOutcome::failure("query must not be empty");
  const uint64_t limit = read_limit(arguments);

  const std::string instant_url =
      with_query(endpoint("QEL_WEBSEARCH_INSTANT_URL", kInstantEndpoint),
                 {{"q", query}, {"format", "json"}, {"no_html", "1"}, {"skip_disambig", "1"}});
  const std::string wiki_url =
      with_query(endpoint("QEL_WEBSEARCH_WIKI_URL", kWikiEndpoint), {{"action", "query"},
                                                                     {"list", "search"},
                                                                     {"srsearch", query},
                                                                     {"srlimit", "8"},
                                                                     {"format", "json"},
                                                                     {"origin", "*"}});
  // Both clients are made before the first request, so a bad proxy setting for the encyclopedia
  // fails the call even when that service would not have been needed.
  auto instant_client = client_for(instant_url);
  if (!instant_client) return sdk::ToolOutcome::failure(instant_client.error());
  auto wiki_client = client_for(wiki_url);
  if (!wiki_client) return sdk::ToolOutcome::failure(wiki_client.error());
  auto loop = http::Loop::create();
  if (!loop) return sdk::ToolOutcome::failure("builder error: " + loop.error());

  std::vector<Item> items;
  http::Exchange instant =
      http::exchange(**loop, *instant_client, get(instant_url), kReplyLimit + 1);
  // Redirect and size are tested before the general outcome, so each gets its own message. No
  // other status is tested: a 500 with a JSON body is used like a 200.
  if (is_redirect(instant)) {
    const int status = instant.head->status;
    // The URL may come from the environment and carry a password, which must not reach the
    // message.
    std::string text = "web search failed: redirect not followed for url (" +
                       http::mask_url_password(instant_url) + "): " + std::to_string(status);
    if (const std::string_view reason = http::reason_phrase(status); !reason.empty())
      text += " " + std::string(reason);
    return sdk::ToolOutcome::failure(text);
  }
  if (too_large(instant)) {
    return sdk::ToolOutcome::failure("invalid search response: response exceeded 4 MiB");
  }
  // With a head, the service answered and its reply was at fault; without one, the request itself
  // failed. The prefix tells the two apart.
  if (instant.outcome.failed()) {
    const std::string text =
        http::client_error_text(instant.outcome.error, instant.head.has_value(), instant_url);
    return sdk::ToolOutcome::failure(instant.head ? "invalid search response: " + text
                                                  : "web search failed: " + text);
  }
  auto reply = json::parse(instant.body);
  if (!reply) return sdk::ToolOutcome::failure("invalid search response: " + reply.error());
  // The abstract goes ahead of the topics. An empty heading is kept as the title; only a missing
  // or non-string one is replaced by the query.
  if (const std::string* abstract = json::string_member(*reply, "AbstractText");
      abstract != nullptr && !abstract->empty()) {
    const std::string* heading = json::string_member(*reply, "Heading");
    const std::string* link = json::string_member(*reply, "AbstractURL");
    items.push_back(Item{heading != nullptr ? *heading : query, link != nullptr ? *link : "",
                         *abstract, "duckduckgo"});
  }
  collect_related_topics(json::find_member(*reply, "RelatedTopics"), items, limit);

  bool wiki_failed = false;
  // When the list is already full this is skipped and wiki_failed stays false, so an empty failed
  // list can also mean that the encyclopedia was not asked.
  if (items.size() < limit) {
    http::Exchange wiki = http::exchange(**loop, *wiki_client, get(wiki_url), kReplyLimit + 1);
    // An error status (a redirect included) or a reply past the limit counts
    // as a failed source and its body is not read for hits; an unreadable or
    // unexpected body is no failure.
    wiki_failed =
        !wiki.head || wiki.head->status < 200 || wiki.head->status > 299 || too_large(wiki);
    if (!wiki_failed && !wiki.outcome.failed()) {
      auto hits = json::parse(wiki.body);
      const json::Value* search = hits ? json::find_member(*hits, "query") : nullptr;
      if (search != nullptr) search = json::find_member(*search, "search");
      if (search != nullptr && search->is_array()) {
        for (const json::Value& hit : *search) {
          // The request asks for 8 hits whatever the limit is, and the limit is applied here: with
          // 3 items and a limit of 5, two hits are taken.
          if (items.size() >= limit) break;
          const std::string* title = json::string_member(hit, "title");
          const std::string* snippet = json::string_member(hit, "snippet");
          // A missing, negative or fractional page id becomes 0, and the item is still added.
          const uint64_t page = unsigned_integer(json::find_member(hit, "pageid")).value_or(0);
          items.push_back(Item{
              title != nullptr ? *title : query, std::string(kWikiPageLink) + std::to_string(page),
              strip_searchmatch_markup(snippet != nullptr ? *snippet : ""), "wikipedia"});
        }
      }
    }
  }

  return sdk::ToolOutcome::success(
      sdk::tool_result_json(text_of(query, items), details_of(query, items, wiki_failed)));
}

}  // namespace qel::websearch
