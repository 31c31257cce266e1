#include "qel/sdk/entry.hpp"

namespace qel::sdk {

uint32_t check_tool_table(const ToolHostTable* table) {
  if (table == nullptr) return kRegisterNullTable;
  // Nothing beyond the two header fields is read before they pass: a host
  // of another version may lay out a shorter table.
  if (table->abi_version != kAbiVersion) return kRegisterRefused;
  if (table->table_size < kToolTableSize) return kRegisterTableTooSmall;
  return kRegisterOk;
}

}  // namespace qel::sdk
