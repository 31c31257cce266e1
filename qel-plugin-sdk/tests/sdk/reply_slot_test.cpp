/*
 * Checks how set_reply_slot fills a HostStr through a ReplyHolder: what it answers, when it frees
 * an earlier buffer and when it sets the written flag. After a write the slot owns a buffer, which
 * the test gives back with free_result.
 */
#include "qel/sdk/reply_slot.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "qel/sdk/boundary.hpp"

namespace qel::sdk {
namespace {

std::string slot_bytes(const abi::HostStr& text) {
  return std::string(text.ptr, text.len);
}

TEST(SetReplySlot, NullSlotDropsTheTextAndAnswersFalse) {
  ReplyHolder holder{nullptr};
  EXPECT_FALSE(set_reply_slot(holder, std::string("dropped")));
  EXPECT_FALSE(holder.written);
}

TEST(SetReplySlot, SecondWriteReleasesTheFirstAndKeepsTheSecond) {
  abi::HostStr slot{nullptr, 0};
  ReplyHolder holder{&slot};
  ASSERT_TRUE(set_reply_slot(holder, std::string("first")));
  ASSERT_TRUE(set_reply_slot(holder, std::string("second reply")));
  EXPECT_EQ(slot_bytes(slot), "second reply");
  free_result(&slot);  // the leak checker proves the first buffer went back
}

TEST(SetReplySlot, NeverReleasesWhatTheHostLeftInTheSlot) {
  // Releasing this would crash: it was never allocated.
  abi::HostStr slot{reinterpret_cast<const char*>(0xDEAD), 99};
  ReplyHolder holder{&slot};
  ASSERT_TRUE(set_reply_slot(holder, std::string("ok")));
  EXPECT_EQ(slot_bytes(slot), "ok");
  free_result(&slot);
}

// The nullopt write must free the "x" buffer and clear pointer and length. It still counts as
// written, and nothing is left for free_result.
TEST(SetReplySlot, NoTextLeavesAnEmptySlot) {
  abi::HostStr slot{reinterpret_cast<const char*>(0xDEAD), 99};
  ReplyHolder holder{&slot};
  ASSERT_TRUE(set_reply_slot(holder, std::string("x")));
  ASSERT_TRUE(set_reply_slot(holder, std::nullopt));
  EXPECT_EQ(slot.ptr, nullptr);
  EXPECT_EQ(slot.len, 0u);
  EXPECT_TRUE(holder.written);
}

}  // namespace
}  // namespace qel::sdk
