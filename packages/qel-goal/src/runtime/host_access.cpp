/*
 * Decides which host table a runtime action uses and sends the action through it. A table
 * installed on the current thread comes before the one kept for the process, and either counts
 * only if it has a free_buffer. That same test makes host_available() choose between the session
 * branch and the project file in the store.
 */
#include "host_access.hpp"

#include <atomic>
#include <cstdlib>

#include "qel/json/json.hpp"
#include "qel/sdk/kept_table.hpp"
#include "qel/sdk/runtime_action.hpp"

namespace qel::goal {
namespace {

sdk::SharedTable& kept_table() {
  static sdk::SharedTable* table = new sdk::SharedTable();
  return *table;
}

thread_local std::optional<HostTable> thread_table;

std::atomic<bool> child_run{false};

std::optional<HostTable> usable(std::optional<HostTable> table) {
  if (table && table->free_buffer == nullptr) return std::nullopt;
  return table;
}

}  // namespace

void keep_host_table(const HostTable* table) {
  kept_table().keep(table);
}

std::optional<HostTable> host_table_for_call(void* ctx) {
  auto table = usable(kept_table().get());
  // Only the copy gets the new context; the kept table is unchanged for other callers.
  if (table && ctx != nullptr) table->runtime_ctx = ctx;
  return table;
}

std::optional<HostTable> current_host_table() {
  // An installed table without free_buffer gives none and does not fall back to the kept table.
  if (thread_table) return usable(thread_table);
  return usable(kept_table().get());
}

bool host_available() {
  return current_host_table().has_value();
}

ScopedHostTable::ScopedHostTable(std::optional<HostTable> table)
    : saved_(std::exchange(thread_table, std::move(table))) {}

ScopedHostTable::~ScopedHostTable() {
  thread_table = std::move(saved_);
}

Result<json::Value> goal_runtime_call(abi::RuntimeAction action, const json::Value& request) {
  // Never destroyed: a start thread may still be sending while the process exits.
  static const sdk::RuntimeTexts* texts =
      new sdk::RuntimeTexts{"goal runtime is unavailable", sdk::FailureWording::Named};
  // Without a table the link stays empty, and the call then reports the unavailable text.
  std::optional<sdk::RuntimeLink> link;
  if (auto table = current_host_table()) {
    link = sdk::RuntimeLink{table->runtime_action, table->free_buffer, table->runtime_ctx};
  }
  return sdk::call_runtime_action(link, action, request, *texts);
}

void detect_child_run() {
  child_run.store(std::getenv("QEL_ORCHESTRATOR_SUBAGENT") != nullptr ||
                  std::getenv("LANGFUSE_ZEB_PARENT_TRACE_ID") != nullptr);
}

bool is_child_run() {
  return child_run.load();
}

}  // namespace qel::goal
