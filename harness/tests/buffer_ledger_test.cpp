// The ledger's promise to a plug-in thread that outlives its host: a buffer
// handed out and not yet given back stays readable after the ledger is gone.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../src/buffer_ledger.hpp"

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

}  // namespace
}  // namespace qel::harness::detail
