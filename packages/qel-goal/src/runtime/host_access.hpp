#pragma once
// Which host table a runtime action of the plug-in goes through. The table
// kept at registration is the default; each entry from the host (command,
// turn end, tool poll, the start thread) installs a table of its own on its
// thread for the length of the call, so a command's context or a tool
// call's snapshot reaches every runtime action made on its behalf.
#include <optional>

#include "qel/json/fwd.hpp"
#include "qel/result.hpp"
#include "qel/sdk/abi.hpp"

namespace qel::goal {

using HostTable = abi::ToolHostTable;

// Replaces the kept table with the first 144 bytes of `table`.
void keep_host_table(const HostTable* table);

// A copy of the kept table with `ctx` as runtime_ctx when `ctx` is not
// null; none when no table is kept or the kept one has no free_buffer.
std::optional<HostTable> host_table_for_call(void* ctx);

// The table installed on this thread, else a copy of the kept one. A table
// without free_buffer counts as none: the state then lives in the project
// file.
std::optional<HostTable> current_host_table();
bool host_available();

// Installs a table (or none) on the calling thread until destroyed; nested
// installs undo in reverse order.
class ScopedHostTable {
 public:
  explicit ScopedHostTable(std::optional<HostTable> table);
  ~ScopedHostTable();
  ScopedHostTable(const ScopedHostTable&) = delete;
  ScopedHostTable& operator=(const ScopedHostTable&) = delete;

 private:
  std::optional<HostTable> saved_;
};

// One runtime action through current_host_table: "goal runtime is
// unavailable" without a table; a failed status gives the reply text or
// "runtime action {name} failed"; a blank reply is null; a reply that is
// not JSON gives "invalid runtime response: {reason}".
Result<json::Value> goal_runtime_call(abi::RuntimeAction action, const json::Value& request);

// Whether this process runs as a sub-agent of an orchestrator; read from
// the environment once, at registration.
void detect_child_run();
bool is_child_run();

}  // namespace qel::goal
