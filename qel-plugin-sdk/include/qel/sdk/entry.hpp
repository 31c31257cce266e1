#pragma once
// Entry checks every deliverable makes before anything else of the table is
// read.
#include <cstdint>

#include "qel/sdk/abi.hpp"

namespace qel::sdk {

// kRegisterOk when the table passes; a null table: kRegisterNullTable; a
// version other than 4: kRegisterRefused; a size below 144:
// kRegisterTableTooSmall. Nothing past the two header fields is read.
abi::RegisterResult check_tool_table(const abi::ToolHostTable* table);

}  // namespace qel::sdk
