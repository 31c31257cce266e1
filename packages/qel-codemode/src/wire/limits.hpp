#pragma once
// A run's budgets. The engine keeps them and ends its run with their texts;
// the worker holds an engine that does not to the same limits, with the same
// texts. So each limit, and each text that states one, is written here once
// for both processes.
#include <cstddef>
#include <cstdint>

namespace qel::codemode {

// A script's text.
inline constexpr size_t kMaxCodeBytes = 65536;

// A run's time limit, when its arguments name none and at most; no tool
// call may ask the host for more than the largest.
inline constexpr int64_t kDefaultTimeoutMs = 30000;
inline constexpr int64_t kMaxTimeoutMs = 120000;

// Tool calls: started in all, and running at once.
inline constexpr uint64_t kMaxCalls = 128;
inline constexpr size_t kMaxActiveCalls = 8;
inline constexpr const char* kCallBudgetText = "tool call budget exceeded (128 total / 8 active)";

// Results the host keeps for the run as result references.
inline constexpr size_t kMaxReceipts = 16;
inline constexpr const char* kReceiptLimitText = "retained reference limit exceeded";

// The log: entries, and the bytes of their texts (levels are not counted).
inline constexpr size_t kMaxLogEntries = 256;
inline constexpr size_t kMaxLogBytes = 65536;
inline constexpr const char* kLogBudgetText = "log budget exceeded (256 entries / 64 KiB)";

// The native output's content parts, and the indices a reference part or a
// measure request names.
inline constexpr size_t kMaxContentParts = 128;
inline constexpr size_t kMaxPartIndices = 128;

}  // namespace qel::codemode
