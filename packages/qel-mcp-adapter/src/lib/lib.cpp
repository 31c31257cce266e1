// The deliverable's export: registers mcp_request, mcp_call, mcp_list and
// mcp_resource, each call running on a worker thread of its own, and the
// session-shutdown and turn-end event handlers.
#include <memory>

#include "adapter.hpp"
#include "qel/json/reader.hpp"
#include "qel/json/writer.hpp"
#include "qel/sdk/boundary.hpp"
#include "qel/sdk/entry.hpp"
#include "qel/sdk/guard.hpp"
#include "qel/sdk/kept_table.hpp"
#include "qel/sdk/registration.hpp"
#include "qel/sdk/simple_tool.hpp"
#include "qel/sdk/tool_def.hpp"
#include "qel/sdk/worker_tool.hpp"
#include "tool_texts.hpp"

namespace qel::mcp::adapter {

sdk::OnceTable& kept_table() {
  // Allocated once and not deleted, so the table stays valid while static objects are destroyed at
  // exit. scope.cpp reaches it through its own declaration of this function, which has to match
  // this one.
  static auto* table = new sdk::OnceTable();
  return *table;
}

McpRuntime& runtime() {
  // The static's initialization is thread-safe, so workers that arrive together still share one
  // runtime. It is not deleted at exit; its connections are closed by the calls to
  // drop_all_connections instead.
  static auto* shared = new std::shared_ptr<McpRuntime>(
      std::make_shared<McpRuntime>(ClientInfo{"qel-mcp-adapter", "0.2.8"}));
  return **shared;
}

namespace {

// A tool's work: the JSON text of its result.
using Body = Result<std::string> (*)(const json::Value& arguments, const CancelFlags& cancel);

// The arguments as the start callback read them: the value, or the
// reader's message when they are not JSON.
struct ReadArguments {
  json::Value value;
  // Empty after a successful parse; run_tool takes a non-empty text as the failure and then leaves
  // the value alone.
  std::string fault;
};

// Runs on the call's worker thread and turns each way of failing into a ToolOutcome. The order
// matters: cancellation first, then the parse fault, then the object check, so a body receives an
// object and can look up members without testing for that.
sdk::ToolOutcome run_tool(sdk::WorkerCall& call, ReadArguments& read, Body body) {
  const CancelFlags cancel{call.cancel_flag(), nullptr};
  // A call cancelled before its worker got this far ends here without contacting a server. Later
  // cancellation is up to the body, which gets the same flags.
  if (cancel.cancelled()) return sdk::ToolOutcome::failure(std::string(kCancelledText));
  if (!read.fault.empty())
    return sdk::ToolOutcome::failure("invalid MCP tool parameters: " + read.fault);
  if (!read.value.is_object())
    return sdk::ToolOutcome::failure("MCP tool parameters must be an object");
  auto outcome = body(read.value, cancel);
  if (!outcome) return sdk::ToolOutcome::failure(outcome.error());
  return sdk::ToolOutcome::success(std::move(*outcome));
}

// Can fail at two points: run_mcp_call returns an error, or it returns a reply that
// mcp_call_result reports as the tool's own failure.
Result<std::string> mcp_call_body(const json::Value& arguments, const CancelFlags& cancel) {
  const CallContext context = scope_key_from_params(arguments);
  auto reply = run_mcp_call(runtime(), context, arguments, cancel);
  if (!reply) return std::move(reply).take_error();
  auto result = mcp_call_result(*reply);
  if (!result) return std::move(result).take_error();
  return json::write(*result);
}

Result<std::string> mcp_list_body(const json::Value& arguments, const CancelFlags& cancel) {
  const CallContext context = scope_key_from_params(arguments);
  // The listing is appended straight behind the head as escaped string contents, so a large one is
  // not built first and then copied and escaped. Any other text form would let a quote in the
  // listing end the JSON string early. On failure the half-written text is dropped.
  std::string text(kTextResultHead);
  if (auto listed =
          run_mcp_list(runtime(), context, arguments, cancel, TextForm::kStringContents, text);
      !listed)
    return std::move(listed).take_error();
  text += kTextResultTail;
  return text;
}

Result<std::string> mcp_resource_body(const json::Value& arguments, const CancelFlags& cancel) {
  const CallContext context = scope_key_from_params(arguments);
  auto reply = run_mcp_resource(runtime(), context, arguments, cancel);
  if (!reply) return std::move(reply).take_error();
  return tool_result_text(json::write(*reply));
}

// Copies the host's text, gives the host's buffer back, parses the copy, then starts the worker.
// The buffer must not be read after its release. A parse fault does not stop the start: it is
// stored, and the host learns of it as the outcome of the call.
uint64_t start_with(const abi::HostStr* call_id, const abi::HostStr* arguments,
                    abi::QelFreeFn free_arguments, Body body) {
  // Read once here (a message of 16 MiB costs), and handed to the worker as
  // it was read instead of as text to read again.
  auto read = std::make_shared<ReadArguments>();
  {
    const std::string text = sdk::string_from_host(arguments);
    if (arguments != nullptr)
      sdk::release_host_buffer(arguments->ptr, arguments->len, free_arguments);
    auto parsed = json::parse_located(text);
    if (parsed)
      read->value = std::move(*parsed);
    else
      read->fault = parsed.fault().at_line_column();
  }
  // The real arguments travel in `read`, so the worker call gets the four-byte JSON text null in
  // their place. It has static storage, hence the nullptr where a free function would go.
  static const abi::HostStr kNoText{"null", 4};
  static const sdk::WorkerOptions kOptions{0, "MCP worker disconnected"};
  // The lambda holds its own shared_ptr, which keeps the arguments alive on the worker after this
  // function has returned.
  return sdk::start_worker_call(
      call_id, &kNoText, nullptr, kOptions,
      [body, read](sdk::WorkerCall& call) { return run_tool(call, *read, body); });
}

extern "C" uint64_t mcp_request_start(const abi::HostStr* call_id, const abi::HostStr* arguments,
                                      abi::QelFreeFn free_arguments) noexcept {
  // The function is noexcept and called from the host, so an exception leaving it would end the
  // process; the body therefore runs inside sdk::guarded, as in the other callbacks here.
  return sdk::guarded("mcp_request_start", [&] {
    return start_with(call_id, arguments, free_arguments, run_mcp_request);
  });
}
extern "C" uint64_t mcp_call_start(const abi::HostStr* call_id, const abi::HostStr* arguments,
                                   abi::QelFreeFn free_arguments) noexcept {
  return sdk::guarded("mcp_call_start", [&] {
    return start_with(call_id, arguments, free_arguments, mcp_call_body);
  });
}
extern "C" uint64_t mcp_list_start(const abi::HostStr* call_id, const abi::HostStr* arguments,
                                   abi::QelFreeFn free_arguments) noexcept {
  return sdk::guarded("mcp_list_start", [&] {
    return start_with(call_id, arguments, free_arguments, mcp_list_body);
  });
}
extern "C" uint64_t mcp_resource_start(const abi::HostStr* call_id, const abi::HostStr* arguments,
                                       abi::QelFreeFn free_arguments) noexcept {
  return sdk::guarded("mcp_resource_start", [&] {
    return start_with(call_id, arguments, free_arguments, mcp_resource_body);
  });
}

// Constant because it is a template argument of worker_tool_poll. The four tools share it, so its
// texts name no single tool.
constexpr sdk::WorkerTool kMcpTool{
    "mcp_poll", [] {
      return sdk::WorkerPollTexts{
          sdk::PollTexts{"null MCP tool handle", "invalid or destroyed tool handle",
                         std::string(kCancelledText), "MCP tool polled after completion"},
          "", sdk::CancelAnswer::FromWork, ""};
    }};

extern "C" uint32_t on_teardown_event(const abi::HostEvent*, void*) noexcept {
  return sdk::guarded("mcp teardown", [] {
    runtime().drop_all_connections();
    return uint32_t{0};
  });
}

extern "C" uint32_t on_turn_end_event(const abi::HostEvent*, void*) noexcept {
  // Nothing queued counts as success, so 1 is returned just when sending the message failed.
  return sdk::guarded("mcp turn end", [] { return deliver_resource_updates() ? 0u : 1u; });
}

// Returns 0 on success and a nonzero status at the first step that fails; tools registered before
// that step are not withdrawn here.
uint32_t register_mcp_adapter(const abi::ToolHostTable* table) {
  if (uint32_t refused = sdk::check_tool_table(table); refused != 0) return refused;
  // The runtime outlives a registration, so connections left from an earlier one in the same
  // process are closed before the tools are offered again.
  runtime().drop_all_connections();
  // Paired by index with tool_texts(): entry 1 there is mcp_call and so is entry 1 here.
  // Reordering one list alone would run the wrong tool under a name, and a fifth text needs a
  // fifth start function, as the loop is bounded by the texts.
  const abi::QelToolStartFn starts[] = {mcp_request_start, mcp_call_start, mcp_list_start,
                                        mcp_resource_start};
  for (size_t i = 0; i < tool_texts().size(); ++i) {
    const ToolText& text = tool_texts()[i];
    const uint32_t status = sdk::register_tool(table, text.name, text.description, text.schema,
                                               starts[i], sdk::worker_tool_poll<kMcpTool>,
                                               sdk::cancel_tool_call, sdk::release_tool_call);
    if (status != 0) return status;
  }
  // deliver_resource_updates sends through this kept table, so it is stored before the turn-end
  // handler is subscribed.
  kept_table().keep(table);
  // A host without event support still gets the tools; it just has no turn-end delivery or
  // shutdown handling from here.
  if (table->subscribe == nullptr) return 0;
  // A missing status is read as 1, so it fails the registration just as a refusal does.
  if (sdk::subscribe(table, abi::EventKind::SessionShutdown, on_teardown_event, nullptr)
          .value_or(1) != 0)
    return 1;
  if (sdk::subscribe(table, abi::EventKind::TurnEnd, on_turn_end_event, nullptr).value_or(1) != 0)
    return 1;
  return 0;
}

}  // namespace
}  // namespace qel::mcp::adapter

QEL_PLUGIN_ENTRY(qel::mcp::adapter::register_mcp_adapter)
