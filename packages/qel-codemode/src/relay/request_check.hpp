#pragma once
// The ToolProgram requests an engine process may send through its worker:
// the eight operations, each with exactly its own keys, of their types. A
// request is relayed to the host as the engine wrote it, so nothing the
// engine adds reaches the host.
#include "qel/json/fwd.hpp"

namespace qel::codemode {

bool well_formed_request(const json::Value& request);

}  // namespace qel::codemode
