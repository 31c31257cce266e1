/*
 * Tests the checks an entry makes on the host's table before it registers anything. The tool-side
 * check only judges the table, while the provider check also copies it into a local one and zeros
 * what the host did not supply. Both answer in a fixed order: null table, then version, then size.
 */
#include "qel/sdk/entry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace qel::sdk {
namespace {

// All other fields stay zero, as the check is expected to decide by these two alone.
abi::ToolHostTable table_with(uint32_t version, uint32_t size) {
  abi::ToolHostTable table{};
  table.abi_version = version;
  table.table_size = size;
  return table;
}

TEST(CheckToolTable, AnswersTheCodesInTheirOrder) {
  struct Case {
    uint32_t version;
    uint32_t size;
    uint32_t expected;
  };
  // 144 is the smallest size accepted: 143 is too small by one byte, and 168 shows that a larger
  // table is fine.
  const Case cases[] = {
      {3, 100, abi::kRegisterRefused},  // the version decides before the size
      {5, 144, abi::kRegisterRefused},     {4, 143, abi::kRegisterTableTooSmall},
      {4, 0, abi::kRegisterTableTooSmall}, {4, 144, abi::kRegisterOk},
      {4, 168, abi::kRegisterOk},
  };
  EXPECT_EQ(check_tool_table(nullptr), abi::kRegisterNullTable);
  for (const auto& c : cases) {
    const abi::ToolHostTable table = table_with(c.version, c.size);
    EXPECT_EQ(check_tool_table(&table), c.expected) << c.version << "/" << c.size;
  }
}

// The host's table as exactly `size` bytes (at least the header), filled
// with a byte pattern, so that reading past the size is caught by the
// sanitizers and every copied byte can be checked.
std::vector<unsigned char> provider_bytes(uint32_t version, uint32_t size) {
  // Never below 8 bytes, because the two 4-byte header fields are written whatever size is
  // claimed.
  std::vector<unsigned char> bytes(std::max<uint32_t>(size, 8));
  // The top bit keeps every pattern byte non-zero, so a copied byte cannot pass for a zeroed one:
  // index 5 holds 0x85. The pattern repeats after 128 bytes.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(0x80 | i);
  std::memcpy(bytes.data(), &version, 4);
  std::memcpy(bytes.data() + 4, &size, 4);
  return bytes;
}

TEST(CheckProviderTable, AnswersTheCodesInTheirOrder) {
  struct Case {
    uint32_t version;
    uint32_t size;
    uint32_t expected;
  };
  // Being large enough is not sufficient: 120 and 128 pass but 121 between them does not, and
  // neither do 150 and 167. From 168 on, odd amounts such as 170 pass, so a longer table from the
  // host is still accepted.
  const Case cases[] = {
      {3, 8, abi::kRegisterRefused},  // the version decides before the size
      {4, 8, abi::kRegisterTableTooSmall}, {4, 119, abi::kRegisterTableTooSmall},
      {4, 120, abi::kRegisterOk},          {4, 121, abi::kRegisterTableTooSmall},
      {4, 128, abi::kRegisterOk},          {4, 150, abi::kRegisterTableTooSmall},
      {4, 160, abi::kRegisterOk},          {4, 167, abi::kRegisterTableTooSmall},
      {4, 168, abi::kRegisterOk},          {4, 170, abi::kRegisterOk},
      {4, 1000, abi::kRegisterOk},
  };
  abi::HostTable copy;
  EXPECT_EQ(check_provider_table(nullptr, &copy), abi::kRegisterNullTable);
  for (const auto& c : cases) {
    const auto bytes = provider_bytes(c.version, c.size);
    EXPECT_EQ(check_provider_table(bytes.data(), &copy), c.expected) << c.version << "/" << c.size;
  }
}

TEST(CheckProviderTable, CopiesTheHostsBytesAndZerosTheRest) {
  for (const uint32_t size : {120u, 128u, 144u, 160u, 168u, 170u}) {
    const auto bytes = provider_bytes(4, size);
    abi::HostTable copy;
    // Filled with a non-zero byte first, so that a tail the check forgot to zero is noticed.
    std::memset(&copy, 0xEE, sizeof copy);
    ASSERT_EQ(check_provider_table(bytes.data(), &copy), abi::kRegisterOk) << size;
    const auto* copied = reinterpret_cast<const unsigned char*>(&copy);
    // A host table longer than the local one is cut at the local size; for a shorter one, the
    // bytes from here to the end must be zero.
    const size_t kept = std::min<size_t>(size, sizeof copy);
    EXPECT_EQ(std::memcmp(copied, bytes.data(), kept), 0) << size;
    for (size_t i = kept; i < sizeof copy; ++i) EXPECT_EQ(copied[i], 0) << size << "@" << i;
  }
}

TEST(CheckProviderTable, LeavesTheCopyAloneOnFailure) {
  // The version is right and only the size is wrong, so the failure comes at the last check.
  const auto bytes = provider_bytes(4, 121);
  abi::HostTable copy;
  std::memset(&copy, 0xEE, sizeof copy);
  EXPECT_EQ(check_provider_table(bytes.data(), &copy), abi::kRegisterTableTooSmall);
  // A copy begun too early would put the version's first byte here, 4 or 0 depending on byte
  // order, and clearing would put 0; neither is 0xEE.
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(&copy)[0], 0xEE);
}

}  // namespace
}  // namespace qel::sdk
