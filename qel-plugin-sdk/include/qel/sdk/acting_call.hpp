#pragma once
// Which tool call a thread is acting for, so that nothing more of a call
// reaches the host once the host has released it.
//
// A host may release a call from inside one of the call's own runtime
// actions, on the thread that made it; release cannot wait for that thread
// and returns at once. Once that action returns, the call's host state (its
// runtimeHandle, its place in the session) may be gone, so the SDK's
// runtime-action wrapper sends nothing more for it: the plug-in's code runs
// on to its end and its actions fail with kReleasedCallText.
//
// A thread acts for a call while it holds a reference that
// HandleRegistry::get handed out on it (a poll, a cancel), and on a worker
// thread for the whole of the call's work. Inside a runtime action the host
// may call the plug-in again (a nested poll, an event handler): that
// nesting is a level of its own, not held back by a release of the outer
// call.
#include <atomic>
#include <memory>

namespace qel::sdk {

// Set by a release made on a thread that acts for the call, shared by the
// record and the threads that act for the call.
using ReleasedFlag = std::shared_ptr<std::atomic<bool>>;

// The error of a runtime action refused for a released call.
inline constexpr const char* kReleasedCallText =
    "the tool call was released: nothing more is sent to the host for it";

// True when the innermost call this thread acts for at its current level
// was released from inside one of its own runtime actions.
bool acting_for_released_call();

// True when the calling thread acts for the call of `released`, at any
// level.
bool acts_for(const ReleasedFlag& released);

// The calling thread acts for the call that `reference` (a reference from
// HandleRegistry::get) names until every copy of it is dropped.
void act_for_reference(const std::shared_ptr<const void>& reference, ReleasedFlag released);

// The thread acts for a call for as long as the scope lives (a worker
// thread's body).
class ActingForCall {
 public:
  explicit ActingForCall(ReleasedFlag released);
  ~ActingForCall();
  ActingForCall(const ActingForCall&) = delete;
  ActingForCall& operator=(const ActingForCall&) = delete;
};

// Held around one runtime action: what the plug-in does inside it, called
// by the host, is one level deeper.
class RuntimeActionLevel {
 public:
  RuntimeActionLevel();
  ~RuntimeActionLevel();
  RuntimeActionLevel(const RuntimeActionLevel&) = delete;
  RuntimeActionLevel& operator=(const RuntimeActionLevel&) = delete;
};

}  // namespace qel::sdk
