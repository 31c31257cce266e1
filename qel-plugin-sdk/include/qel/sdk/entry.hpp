#pragma once
// Entry checks every deliverable makes before anything else of the table is
// read.
#include <cstdint>

#include "qel/sdk/abi.hpp"

namespace qel::sdk {

// The tool-side check. kRegisterOk when the table passes; a null table:
// kRegisterNullTable; a version other than 4: kRegisterRefused; a size below
// 144: kRegisterTableTooSmall. Nothing past the two header fields is read
// before they pass.
abi::RegisterResult check_tool_table(const abi::ToolHostTable* table);

// The smallest table the provider plug-in accepts: everything up to and
// including runtime_ctx.
inline constexpr uint32_t kProviderMinTableSize = 120;

// The provider plug-in's check. A null table: kRegisterNullTable; a version
// other than 4: kRegisterRefused; a size below 120, or below 168 and not a
// multiple of 8: kRegisterTableTooSmall. On kRegisterOk `*copy` holds the
// first min(table_size, 168) bytes of the host's table and zeros after them,
// so slots beyond the host's size read as absent; nothing past those bytes
// is read. `copy` must not be null; it is left alone on any failure.
abi::RegisterResult check_provider_table(const void* table, abi::HostTable* copy);

}  // namespace qel::sdk
