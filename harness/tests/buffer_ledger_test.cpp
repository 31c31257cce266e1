// The ledger's promises: a buffer handed out and not yet given back stays
// readable after the ledger is gone (a plug-in thread may outlive its host),
// and a long run keeps only the last settled buffers, each still checked.
#include "../src/buffer_ledger.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qel::harness::detail {
namespace {

TEST(BufferLedger, BuffersThePluginStillOwnsOutliveTheLedger) {
  auto ledger = std::make_unique<BufferLedger>();
  const std::string text = "the reply a plug-in thread reads after its host went away";
  const abi::HostStr owned = ledger->hand_out(text, "reply", BufferUse::FreeBuffer);
  ledger->call_returned(owned);
  const abi::HostStr given_back = ledger->hand_out("released", "reply", BufferUse::FreeBuffer);
  ledger->call_returned(given_back);
  EXPECT_FALSE(ledger->release(&given_back, ReleasePath::FreeBuffer).has_value());
  ledger.reset();
  // Under AddressSanitizer a freed buffer would fail here.
  EXPECT_EQ(std::string(owned.ptr, owned.len), text);
}

TEST(BufferLedger, KeepsTheLastSettledBuffersAndFreesOlderOnes) {
  BufferLedger ledger;
  const abi::HostStr first = ledger.hand_out("first", "request 0", BufferUse::Borrowed);
  ledger.call_returned(first);
  const abi::HostStr owned = ledger.hand_out("kept", "reply kept", BufferUse::FreeBuffer);
  ledger.call_returned(owned);
  abi::HostStr last{};
  for (size_t i = 1; i <= BufferLedger::kKeptSettled; ++i) {
    last = ledger.hand_out("x", "request " + std::to_string(i), BufferUse::Borrowed);
    ledger.call_returned(last);
  }
  // The oldest settled buffer went: a release of it is of a pointer the ledger no longer knows.
  auto old = ledger.release(&first, ReleasePath::FreeBuffer);
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->rfind("release of unknown pointer", 0), 0u) << *old;
  // A recent one is still known by its name.
  EXPECT_EQ(ledger.release(&last, ReleasePath::FreeBuffer),
            "request " + std::to_string(BufferLedger::kKeptSettled) +
                " is borrowed for the call but was released through free_buffer");
  // An owned buffer is never dropped before its release: it is still due, then checked.
  ASSERT_EQ(ledger.unreleased().size(), 1u);
  EXPECT_EQ(ledger.unreleased()[0], "reply kept (4 bytes) was never released");
  EXPECT_FALSE(ledger.release(&owned, ReleasePath::FreeBuffer).has_value());
  EXPECT_EQ(ledger.release(&owned, ReleasePath::FreeBuffer),
            "double release of reply kept through free_buffer");
}

}  // namespace
}  // namespace qel::harness::detail
