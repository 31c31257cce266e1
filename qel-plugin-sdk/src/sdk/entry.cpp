#include "qel/sdk/entry.hpp"

namespace qel::sdk {

abi::RegisterResult check_tool_table(const abi::ToolHostTable* table) {
  if (table == nullptr) return abi::kRegisterNullTable;
  // Nothing beyond the two header fields is read before they pass: a host
  // of another version may lay out a shorter table.
  if (table->abi_version != abi::kAbiVersion) return abi::kRegisterRefused;
  if (table->table_size < abi::kToolTableSize) return abi::kRegisterTableTooSmall;
  return abi::kRegisterOk;
}

}  // namespace qel::sdk
