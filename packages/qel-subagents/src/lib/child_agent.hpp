#pragma once
// The client side of the host's child-agent protocol (runtime action 24:
// start, poll, cancel, dispose), run on the worker thread of one call.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "delegate_args.hpp"
#include "qel/json/fwd.hpp"
#include "qel/result.hpp"
#include "qel/sdk/abi.hpp"
#include "qel/sdk/invocation_action.hpp"

namespace qel::subagents {

// One runtime action made with the call's runtime handle as context; the
// reply as JSON, or the error text. Status 0 and a JSON reply: the reply;
// a reply that is not JSON (an empty one too), whatever the status:
// "invalid child response (status N): ..."; another status: the reply's
// string "error", else "child action failed". ChildAgent requests get the
// runtime key as their last key.
Result<json::Value> call_child_action(const sdk::InvocationRuntime& runtime,
                                      abi::RuntimeAction action, json::Value request);

// Where the child's streamed pieces go, in order. The text pieces of one
// poll reply are handed over together, before the reply's status is acted
// on.
using PieceSink = std::function<void(std::string_view piece)>;
// Called once after the pieces of one poll reply were handed over.
using PiecesDone = std::function<void()>;

struct ChildStreams {
  PieceSink piece;
  PiecesDone pieces_done;
};

// Runs one child to its end: start, a poll every 25 ms while it runs, the
// deadline (timeoutSeconds + 3 s after the start reply), cancellation seen
// between polls, and one dispose request after every start that named a
// child. Answers the report JSON text of a completed child, or the error.
Result<std::string> drive_child_agent(const DelegateArgs& args, const std::string& call_id,
                                      const sdk::InvocationRuntime& runtime,
                                      const ChildStreams& streams,
                                      const std::function<bool()>& cancelled);

}  // namespace qel::subagents
