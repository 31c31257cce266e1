/*
 * Decides whether a host's registration table can be used, with separate results for a null table,
 * a refused version and a table that is too small. The tool check leaves the table where it is;
 * the provider check accepts shorter tables too and copies what it can read.
 */
#include "qel/sdk/entry.hpp"

#include <algorithm>
#include <cstring>

namespace qel::sdk {

namespace {

// Only the two header fields are read before they pass: a host of another
// version may lay out a shorter table.
struct TableHeader {
  uint32_t abi_version;
  uint32_t table_size;
};
static_assert(offsetof(abi::ToolHostTable, table_size) == offsetof(TableHeader, table_size));

TableHeader header_of(const void* table) {
  TableHeader header;
  // Copying bytes asks nothing of the pointer's alignment or type.
  std::memcpy(&header, table, sizeof header);
  return header;
}

}  // namespace

abi::RegisterResult check_tool_table(const abi::ToolHostTable* table) {
  if (table == nullptr) return abi::kRegisterNullTable;
  const TableHeader header = header_of(table);
  if (header.abi_version != abi::kAbiVersion) return abi::kRegisterRefused;
  if (header.table_size < abi::kToolTableSize) return abi::kRegisterTableTooSmall;
  return abi::kRegisterOk;
}

abi::RegisterResult check_provider_table(const void* table, abi::HostTable* copy) {
  if (table == nullptr) return abi::kRegisterNullTable;
  const TableHeader header = header_of(table);
  if (header.abi_version != abi::kAbiVersion) return abi::kRegisterRefused;
  if (header.table_size < kProviderMinTableSize) return abi::kRegisterTableTooSmall;
  // A shorter table must end on a multiple of 8, so that no 8-byte field is copied in half.
  if (header.table_size < abi::kProviderTableSize && header.table_size % 8 != 0) {
    return abi::kRegisterTableTooSmall;
  }
  // A longer table is cut to the known size; in a shorter one, the fields past its end stay zero.
  const size_t readable = std::min<size_t>(header.table_size, abi::kProviderTableSize);
  std::memset(copy, 0, sizeof *copy);
  std::memcpy(copy, table, readable);
  return abi::kRegisterOk;
}

}  // namespace qel::sdk
