#pragma once
// What the run is handed by whoever runs it, in either process: the way to
// the host's ToolProgram service (the worker's bridge in the host, the
// channel to the worker in the engine process) and the call's cancel flag.
#include <atomic>
#include <functional>
#include <memory>

#include "qel/json/json.hpp"
#include "qel/result.hpp"

namespace qel::codemode {

// One request to the host, answered with its reply or an error text; tests
// may hand in their own.
using HostRequest = std::function<Result<json::Value>(json::Value request)>;

// Raised once when the call is cancelled or released; the same type as the
// plug-in SDK's, which the host side hands in.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

}  // namespace qel::codemode
