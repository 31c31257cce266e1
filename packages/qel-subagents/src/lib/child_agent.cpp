/*
 * Runs one delegated task in a child agent that the host manages, and returns either a JSON report
 * or an error text. drive_child_agent starts the child, then polls it until the reply carries a
 * final status, handing text pieces to the caller's streams on the way. Requests go through
 * call_child_action, which gives them the same error texts. Once the start reply has named a
 * child, a StartedChild guard disposes of it on every return. Cancellation and the deadline are
 * checked between polls, so neither interrupts a request already under way.
 */
#include "child_agent.hpp"

#include <chrono>
#include <limits>
#include <optional>
#include <thread>

#include "qel/json/member.hpp"
#include "qel/json/value.hpp"
#include "qel/json/writer.hpp"
#include "qel/sdk/json_runtime_action.hpp"

namespace qel::subagents {
namespace {

using Clock = std::chrono::steady_clock;

// While the child is running this allows at most about 40 polls a second.
constexpr auto kPollPause = std::chrono::milliseconds(25);
constexpr auto kDeadlineGrace = std::chrono::seconds(3);
constexpr size_t kMaxPieces = 8192;
constexpr uint64_t kMaxBytes = 4194304;

// The texts are built once, on first use, and live until the program ends, so returning a
// reference is fine. The failure text drops the status and the message it is given.
const sdk::JsonReplyTexts& child_texts() {
  static const sdk::JsonReplyTexts texts = [] {
    sdk::JsonReplyTexts made;
    made.unavailable = "subagent host runtime is unavailable";
    made.failed = [](uint32_t, const std::string&) { return std::string("child action failed"); };
    made.not_json = [](uint32_t status, const json::ReadFault& fault) {
      return "invalid child response (status " + std::to_string(status) + "): " + fault.at_byte();
    };
    return made;
  }();
  return texts;
}

// A missing key becomes null, so the report has the same keys whatever the host left out.
json::Value copied_or_null(const json::Value& value, const char* key) {
  const json::Value* found = json::find_member(value, key);
  return found == nullptr ? json::Value() : *found;
}

json::Value child_request(const char* op, const std::string& child_id) {
  json::Value request = json::Value::object();
  request["op"] = op;
  request["childId"] = child_id;
  return request;
}

// Every way out after a child was named passes here: one dispose request,
// its outcome ignored.
class StartedChild {
 public:
  // The runtime is held by reference and must outlive this object; the id is a copy of its own.
  StartedChild(const sdk::InvocationRuntime& runtime, std::string child_id)
      : runtime_(runtime), child_id_(std::move(child_id)) {}
  ~StartedChild() {
    // Building the request allocates and may throw, and an exception leaving a destructor would
    // end the process.
    try {
      (void)call_child_action(runtime_, abi::RuntimeAction::ChildAgent,
                              child_request("dispose", child_id_));
    } catch (...) {
      // Nothing is left to tell: the call already has its outcome.
    }
  }
  // A copy would send a second dispose request for the same child.
  StartedChild(const StartedChild&) = delete;
  StartedChild& operator=(const StartedChild&) = delete;
  const std::string& id() const { return child_id_; }

 private:
  const sdk::InvocationRuntime& runtime_;
  const std::string child_id_;
};

// The limits hold over every poll reply of one child, the final text
// included.
struct StreamCount {
  size_t pieces = 0;
  uint64_t bytes = 0;
  // The room left is compared before adding, so a huge size stops at the maximum instead of
  // wrapping to a small total that would pass. A total of exactly 4194304 is still accepted.
  bool add_bytes(uint64_t more) {
    bytes = more > std::numeric_limits<uint64_t>::max() - bytes
                ? std::numeric_limits<uint64_t>::max()
                : bytes + more;
    return bytes <= kMaxBytes;
  }
};

// Hands over the text pieces of one poll reply; an error ends the child.
std::optional<std::string> take_pieces(const json::Value& reply, StreamCount& count,
                                       const ChildStreams& streams) {
  const json::Value* deltas = json::find_member(reply, "deltas");
  // A reply without a list of deltas simply has no text; pieces_done is not called for it.
  if (deltas == nullptr || !deltas->is_array()) return std::nullopt;
  std::optional<std::string> error;
  for (const json::Value& piece : *deltas) {
    if (!piece.is_string()) {
      error = "invalid child text delta";
      break;
    }
    const std::string& text = piece.get_ref<const std::string&>();
    // The limits are checked before the piece is handed over: piece 8192 still passes and piece
    // 8193 ends the child. Earlier pieces of the same reply have already reached the caller by
    // then.
    if (!count.add_bytes(text.size()) || count.pieces + 1 > kMaxPieces) {
      error = "subagent output limit exceeded";
      break;
    }
    ++count.pieces;
    streams.piece(text);
  }
  // This runs after an error as well, so the caller can finish the pieces it did receive.
  streams.pieces_done();
  return error;
}

// The four arguments as both the start request and the report carry them.
void add_arguments(json::Value& record, const DelegateArgs& args) {
  record["task"] = args.task;
  record["role"] = args.role;
  record["maxTurns"] = args.max_turns;
  record["timeoutSeconds"] = args.timeout_seconds;
}

// Only a completed child gets a report, which is why the status is fixed. The session id comes
// from the start reply, the turn data from the final result.
std::string delegation_report(const DelegateArgs& args, const std::string& child_id,
                              const json::Value& start_reply, const json::Value& result,
                              const std::string& text) {
  json::Value report = json::Value::object();
  report["kind"] = "qel-delegation";
  add_arguments(report, args);
  report["childId"] = child_id;
  report["sessionId"] = copied_or_null(start_reply, "sessionId");
  report["status"] = "completed";
  report["turns"] = copied_or_null(result, "turns");
  report["turnLimited"] = copied_or_null(result, "turnLimited");
  report["report"] = text;
  return json::write(report);
}

}  // namespace

Result<json::Value> call_child_action(const sdk::InvocationRuntime& runtime,
                                      abi::RuntimeAction action, json::Value request) {
  return sdk::call_invocation_action(runtime, action, std::move(request), child_texts());
}

Result<std::string> drive_child_agent(const DelegateArgs& args, const std::string& call_id,
                                      const sdk::InvocationRuntime& runtime,
                                      const ChildStreams& streams,
                                      const std::function<bool()>& cancelled) {
  // Nothing has been started yet, so there is no child to cancel or dispose of.
  if (cancelled()) return fail("subagent cancelled");

  json::Value start = json::Value::object();
  start["op"] = "start";
  add_arguments(start, args);
  start["toolCallId"] = call_id;
  auto started = call_child_action(runtime, abi::RuntimeAction::ChildAgent, std::move(start));
  if (!started) {
    return fail("Cannot start a host-managed subagent: " + started.error() +
                ". This plugin requires a host supporting ChildAgent; no default-config "
                "subprocess fallback is used.");
  }
  const std::string* child_id = json::string_member(*started, "childId");
  // This return comes before the guard exists, because without an id no dispose request can be
  // addressed.
  if (child_id == nullptr || child_id->empty()) return fail("child start returned no childId");
  // The guard needs a name: an unnamed temporary would be destroyed at the end of this statement
  // and dispose of the child before the first poll.
  const StartedChild child(runtime, *child_id);

  // The clock starts after the start reply. The host was sent the same timeout, so it has three
  // seconds to report its own end first: a timeout of 60 gives up here after 63 seconds.
  const auto deadline = Clock::now() + std::chrono::seconds(args.timeout_seconds) + kDeadlineGrace;
  StreamCount count;
  for (;;) {
    // The child is told to cancel, and the guard then disposes of it on return. The outcome of the
    // cancel request does not change the error.
    if (cancelled()) {
      (void)call_child_action(runtime, abi::RuntimeAction::ChildAgent,
                              child_request("cancel", child.id()));
      return fail("subagent cancelled");
    }
    if (Clock::now() >= deadline) return fail("host-managed subagent timed out");
    auto reply = call_child_action(runtime, abi::RuntimeAction::ChildAgent,
                                   child_request("poll", child.id()));
    if (!reply) return std::move(reply).take_error();
    // Pieces are taken before the status is looked at, so text that arrives with a final or failed
    // reply still reaches the caller.
    if (auto error = take_pieces(*reply, count, streams)) return fail(std::move(*error));

    const std::string* status = json::string_member(*reply, "status");
    if (status == nullptr) return fail("invalid child lifecycle status");
    if (*status == "running") {
      std::this_thread::sleep_for(kPollPause);
      continue;
    }
    if (*status == "failed") {
      const std::string* error = json::string_member(*reply, "error");
      return fail(error != nullptr ? *error : "child failed");
    }
    if (*status != "done") return fail("invalid child lifecycle status");

    const json::Value* result = json::find_member(*reply, "result");
    if (result == nullptr) return fail("child completed without a result");
    const std::string* given_text = json::string_member(*result, "text");
    const std::string text = given_text != nullptr ? *given_text : std::string();
    // The final text is added to what was already streamed: 3000000 streamed bytes and a final
    // text of 1500000 exceed the limit together, though neither does alone.
    if (!count.add_bytes(text.size())) return fail("subagent output limit exceeded");
    const std::string* result_status = json::string_member(*result, "status");
    // "done" only says that the child has ended; the status inside the result decides whether it
    // succeeded.
    if (result_status != nullptr && *result_status == "completed")
      return delegation_report(args, child.id(), *started, *result, text);
    // Without an error text the child's own text explains the failure: status "stopped" with text
    // "partial" gives "subagent stopped: partial".
    const std::string* error = json::string_member(*result, "error");
    return fail("subagent " + (result_status != nullptr ? *result_status : std::string("failed")) +
                ": " + (error != nullptr ? *error : text));
  }
}

}  // namespace qel::subagents
