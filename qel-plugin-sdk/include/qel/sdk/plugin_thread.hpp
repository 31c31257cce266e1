#pragma once
// Threads a plug-in starts in the host for itself (pipe readers, a monitor,
// a sign-in step, a child run). A tool call's own work runs on the SDK's
// worker calls instead, which meet a fault the same way.
//
// The policy is named at the start, by what the thread's owner does with a
// fault thrown out of the body (guard.hpp):
//   guarded    "qel plug-in fault in {name}: {what}" on standard error, and
//              the process ends;
//   contained  the fault is discarded and the thread ends; what the body
//              set before stays set, so an owner that wants an answer for
//              a fault puts it in place before the start.
#include <functional>
#include <string_view>

#include "qel/platform/thread.hpp"
#include "qel/result.hpp"

namespace qel::sdk {

enum class ThreadPolicy { guarded, contained };

// Starts `body` under `policy`. A non-empty `name` is the name the system
// shows for the thread and the fault line's place; empty leaves the name
// the thread inherits. The handle joins on destruction (platform/thread).
// Error: the system's reason alone; the caller answers it as its own
// contract says (its context in front), since the body never ran.
[[nodiscard]] Result<platform::Thread> start_plugin_thread(ThreadPolicy policy,
                                                           std::string_view name,
                                                           std::function<void()> body);

}  // namespace qel::sdk
