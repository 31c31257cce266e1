// The actions of mcp_call, mcp_list and mcp_resource, tool discovery and
// the resources/list paging.
#include <set>

#include "listed_tools.hpp"
#include "qel/http/redaction.hpp"
#include "qel/json/member.hpp"
#include "qel/json/writer.hpp"
#include "qel/mcp/runtime.hpp"
#include "qel/text/utf8.hpp"
#include "qel/text/white_space.hpp"

namespace qel::mcp {
namespace {

// Checks an action's arguments, resolves them to a target through the runtime, and turns the
// server's replies into the answer. Tool calls, tool and resource listings and resource reads run
// inside with_connection, which leases the connection, gives it back and masks configured
// credentials in errors; closing and subscription changes go to the runtime without a lease here.
// Paged lists share Pager, which carries the cursor from one page's result to the next request and
// stops a server that pages without end. A tool call walks the whole tool list first, so the name
// is checked before the server is asked to run it.
constexpr size_t kPageLimit = 100;
// Bounds both tools and resources. It is compared after a whole page has been added, so a list may
// pass it by up to one page before the fault: 16384 entries pass and 16385 fail.
constexpr size_t kListLimit = 16384;
constexpr size_t kResourceTextLimit = 20000;

// The first request of a list carries an empty object, with no cursor member at all; later ones
// repeat the server's cursor unchanged.
Value cursor_params(const std::optional<std::string>& cursor) {
  Value params = Value::object();
  if (cursor) params["cursor"] = *cursor;
  return params;
}

// Follows the nextCursor of one list method over all pages.
struct Pager {
  // Used in the fault texts alone; the request names its method separately, so the two must be
  // kept the same.
  const char* method;  // "tools/list"
  std::optional<std::string> cursor;
  // Holds each cursor taken so far, not just the last one, so a longer cycle such as a, b, a is
  // caught as well.
  std::set<std::string> seen;
  // Counts the pages that named a next cursor, so a list of one page leaves it at 0.
  size_t pages = 0;

  // Done (no next cursor), or the next cursor taken; or the paging fault.
  Result<bool> advance(const Value& result) {
    const Value* next = json::find_member(result, "nextCursor");
    if (next == nullptr) return true;
    if (!next->is_string())
      return fail(std::string("MCP ") + method + " nextCursor must be a string");
    // An empty string counts as a cursor like any other: it is sent with the next request, and a
    // second one is a repeat.
    return advance_to(next->get_ref<const std::string&>());
  }

  // The next cursor `text` taken; or the paging fault.
  Result<bool> advance_to(const std::string& text) {
    // This comes before the page count, so a cursor repeated on the hundredth page is reported as
    // a repeat.
    if (!seen.insert(text).second) {
      return fail(std::string("MCP ") + method + " returned a repeated pagination cursor");
    }
    cursor = text;
    // Page 1 naming a cursor makes this 1, and page 100 naming one makes it 100 and fails. A list
    // of exactly 100 pages still succeeds, since its last page has no cursor and never gets here.
    if (++pages >= kPageLimit) return fail(std::string("MCP ") + method + " exceeded 100 pages");
    return false;
  }
};

// Folds two kinds of failure into one result: a request that got no response, and a response that
// into_result turns into an error.
Result<Value> request_result(LiveConnection& live, const std::string& method, Value params,
                             const CancelFlags& flags) {
  auto response = connection_request(live, method, std::move(params), flags);
  if (!response) return std::move(response).take_error();
  return into_result(std::move(*response));
}

Result<Value> list_resources(LiveConnection& live, const CancelFlags& flags) {
  Value collected = Value::array();
  Pager pager{"resources/list", std::nullopt, {}, 0};
  for (;;) {
    auto result = request_result(live, "resources/list", cursor_params(pager.cursor), flags);
    if (!result) return std::move(result).take_error();
    // A page without a resources array adds nothing and paging goes on, whereas a tools/list page
    // without its array is a fault.
    if (Value* items = json::find_member(*result, "resources"); items && items->is_array()) {
      for (auto& item : *items) collected.push_back(std::move(item));
    }
    if (collected.size() > kListLimit) return fail("MCP resource list exceeded 16384 resources");
    auto done = pager.advance(*result);
    if (!done) return std::move(done).take_error();
    if (*done) return collected;
  }
}

// An error text may echo what the configuration gave the server (a stdio
// server's standard error, the message of a JSON-RPC error): the values of
// its headers and env entries named as credentials are masked, as the
// providers mask theirs. A tool's own result is the server's word and is
// left as it is.
template <class T>
Result<T> without_configured_secrets(const McpTarget& target, Result<T> result) {
  // Success leaves before any credentials are gathered, so masking costs nothing on the normal
  // path and cannot alter an answer.
  if (result) return result;
  http::RedactionContext secrets;
  if (const auto* stdio = std::get_if<StdioServer>(&target.entry)) {
    http::add_secret_env_values(secrets, stdio->env);
  } else if (const auto* remote = std::get_if<HttpServer>(&target.entry)) {
    http::add_secret_header_values(secrets, remote->headers);
  }
  if (secrets.credentials.empty()) return result;
  return fail(http::redact_error_text(result.error(), secrets));
}

// Runs `body` on the acquired connection and always releases it.
template <class Body>
auto with_connection(McpRuntime& runtime, const McpTarget& target, const CancelFlags& cancel,
                     Body&& body) -> decltype(body(std::declval<Lease&>())) {
  using Outcome = decltype(body(std::declval<Lease&>()));
  // When no connection could be leased there is nothing to release, but the error is still masked,
  // as starting a server can fail with text that echoes its settings.
  auto lease = runtime.acquire(target, cancel);
  if (!lease) return without_configured_secrets(target, Outcome(std::move(lease).take_error()));
  // The outcome is held so that the release comes after the body, whether it succeeded or failed.
  // The body gets the lease by reference, because the release still needs it; nothing the body
  // returns may refer into the lease.
  Outcome outcome = body(*lease);
  runtime.release(*lease);
  return without_configured_secrets(target, std::move(outcome));
}

std::string action_of(const Value& arguments) {
  return json::string_member_or(arguments, "action", "list");
}

// Hands each tool of a tools/list page's result to `take`. Each tool's
// members move out of the page, which is not read again.
template <class Take>
Status take_page_tools(Value& result, Take&& take) {
  // Only the entries under "tools" are moved from, so the caller can still read nextCursor from
  // the same result afterwards.
  Value* items = json::find_member(result, "tools");
  if (items == nullptr || !items->is_array()) {
    return fail("MCP tools/list result has no tools array");
  }
  // The first tool that does not read stops the page; those before it have already been handed to
  // `take`.
  for (Value& item : *items) {
    auto tool = read_tool(std::move(item));
    if (!tool) return tool.error_in("invalid MCP tool");
    take(std::move(*tool));
  }
  return ok_status();
}

// Shared by discover_tools and append_listed_tools, so a server too large to list is also too
// large to call.
Status check_tool_count(size_t count) {
  if (count > kListLimit) return fail("MCP tool list exceeded 16384 tools");
  return ok_status();
}

// Appends the server's tools to `text` as mcp_list's "tools" array, with
// the checks and limits of discover_tools.
Status append_listed_tools(LiveConnection& live, const CancelFlags& flags, ListingText& text) {
  text.plain('[');
  std::string written;
  size_t count = 0;
  Pager pager{"tools/list", std::nullopt, {}, 0};
  for (;;) {
    // The last argument asks for the result as raw text. Where the response has it,
    // write_listed_tools can copy the page across without building a tree; otherwise the page is
    // read as a tree below.
    auto response =
        connection_request(live, "tools/list", cursor_params(pager.cursor), flags, true);
    if (!response) return std::move(response).take_error();
    std::optional<ListedPage> page;
    // An empty answer means the page needs the tree; the text is then back at its length before
    // the attempt, so the other branch can append the same page without doubling it. `count == 0`
    // rather than "first page" decides the comma, as earlier pages may have been empty.
    if (response->result_text) page = write_listed_tools(*response->result_text, count == 0, text);
    // Stands for a page written from its text that names no next cursor; the other cases overwrite
    // it.
    Result<bool> done = true;
    if (page) {
      count += page->tools;
      if (auto counted = check_tool_count(count); !counted) return std::move(counted).take_error();
      // Both branches feed the same pager, so a repeated cursor is found even when one page was
      // read as text and the next as a tree.
      if (page->next_cursor) done = pager.advance_to(*page->next_cursor);
    } else {
      auto result = into_result(std::move(*response));
      if (!result) return std::move(result).take_error();
      auto taken = take_page_tools(*result, [&](Tool tool) {
        // The count runs across pages: with two tools on page one, the first of page two sees 2
        // and gets its comma.
        if (count++ != 0) text.plain(',');
        written = json::write(std::move(tool).to_json());
        text.json(written);
      });
      if (!taken) return std::move(taken).take_error();
      if (auto counted = check_tool_count(count); !counted) return std::move(counted).take_error();
      done = pager.advance(*result);
    }
    if (!done) return std::move(done).take_error();
    if (*done) {
      text.plain(']');
      return ok_status();
    }
  }
}

}  // namespace

// Keeps the server's order and does not drop repeated names. A fault on any page discards the
// tools of the earlier ones, so a caller never sees a partial list.
Result<std::vector<Tool>> discover_tools(LiveConnection& live, const CancelFlags& flags) {
  std::vector<Tool> tools;
  Pager pager{"tools/list", std::nullopt, {}, 0};
  for (;;) {
    auto result = request_result(live, "tools/list", cursor_params(pager.cursor), flags);
    if (!result) return std::move(result).take_error();
    auto taken = take_page_tools(*result, [&](Tool tool) { tools.push_back(std::move(tool)); });
    if (!taken) return std::move(taken).take_error();
    if (auto counted = check_tool_count(tools.size()); !counted)
      return std::move(counted).take_error();
    auto done = pager.advance(*result);
    if (!done) return std::move(done).take_error();
    if (*done) return tools;
  }
}

// Each entry becomes its uri, a newline and its body, with a newline between entries: uri a with
// text x and uri b with text y give "a\nx\nb\ny". An entry without a uri leaves that line empty,
// an empty contents array gives an empty text, and a result with no contents array is written out
// whole as JSON.
std::string flatten_resource_contents(const Value& result) {
  std::string text;
  if (const Value* contents = json::array_member(result, "contents")) {
    bool first = true;
    for (const Value& item : *contents) {
      if (!item.is_object()) continue;
      std::string body;
      // Text wins over a blob where an entry has both. A blob is replaced by the length of its
      // encoded form, not of the bytes it decodes to.
      if (const std::string* item_text = json::string_member(item, "text")) {
        body = *item_text;
      } else if (const std::string* blob = json::string_member(item, "blob")) {
        body = "[blob, " + std::to_string(blob->size()) + " base64 chars]";
      } else {
        // Skipped before the separator is written, so an entry with neither member leaves no blank
        // line.
        continue;
      }
      if (!first) text += '\n';
      first = false;
      if (const std::string* uri = json::string_member(item, "uri")) text += *uri;
      text += '\n';
      text += body;
    }
  } else {
    text = json::write(result);
  }
  if (text.size() > kResourceTextLimit) {
    // Cuts at a character boundary at or below the limit, so the text stays valid UTF-8. The
    // marker comes on top: the result can reach 20012 bytes.
    text.resize(text::utf8_prefix_length(text, kResourceTextLimit));
    text += "\n[truncated]";
  }
  return text;
}

Result<Value> run_mcp_call(McpRuntime& runtime, const CallContext& context, const Value& arguments,
                           const CancelFlags& cancel) {
  auto tool = string_param(arguments, "tool");
  if (!tool) return std::move(tool).take_error();
  // The tool name and arguments are checked before the target is resolved, so a malformed call
  // starts no server.
  if (text::is_blank(*tool) || tool->size() > 200) {
    return fail("MCP tool must contain 1-200 characters");
  }
  Value tool_arguments = Value::object();
  if (const Value* given = json::find_member(arguments, "arguments")) {
    if (!given->is_object()) return fail("MCP arguments must be an object");
    tool_arguments = *given;
  }
  auto target = runtime.resolve_target(context, arguments);
  if (!target) return std::move(target).take_error();
  return with_connection(runtime, *target, cancel, [&](Lease& lease) -> Result<Value> {
    // Inside the lease, requests take the lease's flags, not the caller's `cancel`.
    auto tools = discover_tools(lease.live(), lease.flags);
    if (!tools) return std::move(tools).take_error();
    bool exposed = false;
    // The comparison is exact, with no trimming or change of case.
    for (const Tool& known : *tools) exposed = exposed || known.name == *tool;
    if (!exposed) return fail("MCP server does not expose tool " + quote_text(*tool));
    Value params = Value::object();
    params["name"] = *tool;
    // Moved out of the enclosing function, which is sound because with_connection runs the body at
    // most once.
    params["arguments"] = std::move(tool_arguments);
    return request_result(lease.live(), "tools/call", std::move(params), lease.flags);
  });
}

Status run_mcp_list(McpRuntime& runtime, const CallContext& context, const Value& arguments,
                    const CancelFlags& cancel, TextForm form, std::string& out) {
  ListingText text(out, form);
  if (auto checked = check_cancel_flags(cancel); !checked) return std::move(checked).take_error();
  const std::string action = action_of(arguments);
  if (action != "list" && action != "close") return fail("mcp_list action must be list or close");
  // A configuration given without a server asks what is configured: the file is read and no server
  // is contacted, so disabled entries are listed too.
  if (arguments.contains("configPath") && !arguments.contains("server")) {
    if (action == "close") return fail("close requires a server or url");
    auto loaded = load_config(arguments, context.base_directory);
    if (!loaded) return std::move(loaded).take_error();
    Value servers = Value::array();
    for (const auto& [name, entry] : loaded->config.servers) {
      Value item = Value::object();
      item["server"] = name;
      item["transport"] = std::holds_alternative<StdioServer>(entry) ? "stdio" : "http";
      item["enabled"] = std::visit([](const auto& e) { return e.enabled; }, entry);
      servers.push_back(std::move(item));
    }
    Value answer = Value::object();
    answer["servers"] = std::move(servers);
    text.json(json::write(answer));
    return ok_status();
  }
  auto target = runtime.resolve_target(context, arguments);
  if (!target) return std::move(target).take_error();
  // Closing needs just the target's key, so it opens no connection in order to close one.
  if (action == "close") {
    if (auto closed = runtime.close_key(target->key); !closed)
      return std::move(closed).take_error();
    Value answer = Value::object();
    answer["server"] = target->label;
    answer["closed"] = true;
    text.json(json::write(answer));
    return ok_status();
  }
  // Catches a cancel raised while the target was being resolved, before a connection is leased.
  if (auto checked = check_cancel_flags(cancel); !checked) return std::move(checked).take_error();
  return with_connection(runtime, *target, cancel, [&](Lease& lease) -> Status {
    const InitializeInfo& info = lease.live().info;
    Value answer = Value::object();
    answer["server"] = target->label;
    Value server_info = Value::object();
    server_info["name"] = info.server_name;
    server_info["version"] = info.server_version;
    answer["serverInfo"] = std::move(server_info);
    answer["protocolVersion"] = info.protocol_version;
    // The tools' text goes in as the last member, where the writer would put it.
    std::string head = json::write(answer);
    // Drops the closing brace so that the object can go on: {"server":"x"} becomes {"server":"x",
    // then the comma, the key and the array follow. The comma is right because `answer` already
    // has members. The brace comes back only after the tools are complete; on a failure the text
    // stays unfinished, so `out` is an answer only with an ok status.
    head.pop_back();
    text.json(head);
    text.plain(',');
    text.quoted("tools");
    text.plain(':');
    if (auto listed = append_listed_tools(lease.live(), lease.flags, text); !listed) return listed;
    text.plain('}');
    return ok_status();
  });
}

Result<Value> run_mcp_resource(McpRuntime& runtime, const CallContext& context,
                               const Value& arguments, const CancelFlags& cancel) {
  if (auto checked = check_cancel_flags(cancel); !checked) return std::move(checked).take_error();
  const std::string action = action_of(arguments);
  if (action != "list" && action != "read" && action != "subscribe" && action != "unsubscribe") {
    return fail("mcp_resource action must be list, read, subscribe or unsubscribe");
  }
  auto target = runtime.resolve_target(context, arguments);
  if (!target) return std::move(target).take_error();
  std::string uri;
  // Listing is the one action that needs no uri and ignores one that is given.
  if (action != "list") {
    auto given = string_param(arguments, "uri");
    if (!given) return std::move(given).take_error();
    uri = std::move(*given);
  }
  Value out = Value::object();
  out["server"] = target->label;
  if (action == "subscribe") {
    if (std::holds_alternative<HttpServer>(target->entry)) {
      return fail("mcp_resource subscribe is not supported for HTTP servers yet (no push channel)");
    }
    // This does not pass through with_connection, so the masking of credentials has to be applied
    // here.
    auto subscribed =
        without_configured_secrets(*target, runtime.subscribe_resource(*target, uri, cancel));
    if (!subscribed) return std::move(subscribed).take_error();
    out["uri"] = uri;
    out["subscribed"] = true;
    return out;
  }
  if (action == "unsubscribe") {
    // Looked up before the request, so that the removal below names the subscription that stood at
    // this moment.
    auto token = runtime.lookup_subscription(target->key, uri);
    bool removed = false;
    (void)runtime.unsubscribe_resource(*target, uri, cancel, removed);
    // The request's own status is ignored: where it did not remove the subscription, the local
    // record is dropped here. The answer is therefore the same for a server that failed and for a
    // uri that was never subscribed.
    if (token && !removed) runtime.remove_subscription(target->key, uri, token);
    out["uri"] = uri;
    out["unsubscribed"] = true;
    return out;
  }
  if (auto checked = check_cancel_flags(cancel); !checked) return std::move(checked).take_error();
  if (action == "read") {
    return with_connection(runtime, *target, cancel, [&](Lease& lease) -> Result<Value> {
      Value params = Value::object();
      params["uri"] = uri;
      auto result = request_result(lease.live(), "resources/read", std::move(params), lease.flags);
      if (!result) return std::move(result).take_error();
      out["uri"] = uri;
      out["text"] = flatten_resource_contents(*result);
      return out;
    });
  }
  return with_connection(runtime, *target, cancel, [&](Lease& lease) -> Result<Value> {
    auto resources = list_resources(lease.live(), lease.flags);
    if (!resources) return std::move(resources).take_error();
    out["resources"] = std::move(*resources);
    return out;
  });
}

}  // namespace qel::mcp
