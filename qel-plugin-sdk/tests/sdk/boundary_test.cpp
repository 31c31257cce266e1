#include "qel/sdk/boundary.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qel/sdk/reply_slot.hpp"
#include "qel/sdk/white_space.hpp"

namespace qel::sdk {
namespace {

const char* const kEmptyMark = reinterpret_cast<const char*>(1);

std::string bytes_of(const abi::HostStr& text) {
  return std::string(text.ptr, text.len);
}

TEST(IntoHostString, EmptyTextOwnsNothingAndIsNotNull) {
  const abi::HostStr empty = into_host_string(std::string());
  EXPECT_EQ(empty.ptr, kEmptyMark);
  EXPECT_EQ(empty.len, 0u);
  free_result(&empty);  // must not touch the mark
}

TEST(IntoHostString, CopiesExactlyTheTextIntoAFreshBuffer) {
  std::string text = "h\0llo";
  text.reserve(100);
  const abi::HostStr out = into_host_string(text);
  ASSERT_NE(out.ptr, nullptr);
  EXPECT_NE(out.ptr, text.data());
  EXPECT_EQ(bytes_of(out), text);
  free_result(&out);
}

TEST(IntoHostString, CommandReplyBuffersCanBeReleasedWithPlainFree) {
  const abi::HostStr out = into_host_string("reply");
  std::free(const_cast<char*>(out.ptr));
}

struct LossyCase {
  const char* name;
  std::string input;
  std::string expected;
};

// Names the case instead of dumping its bytes.
void PrintTo(const LossyCase& c, std::ostream* out) {
  *out << c.name;
}

class StringFromHostTest : public ::testing::TestWithParam<LossyCase> {};

TEST_P(StringFromHostTest, ReplacesEachMaximalIllFormedSubpartOnce) {
  const auto& c = GetParam();
  const abi::HostStr text{c.input.data(), c.input.size()};
  EXPECT_EQ(string_from_host(&text), c.expected);
  EXPECT_EQ(utf8_lossy(c.input), c.expected);
}

const std::string R = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Sequences, StringFromHostTest,
    ::testing::Values(LossyCase{"Ascii", "plain text", "plain text"},
                      LossyCase{"WellFormedMultiByte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                                "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
                      LossyCase{"EmbeddedNul", std::string("a\0b", 3), std::string("a\0b", 3)},
                      LossyCase{"InvalidByteBetweenLetters",
                                "a\xFF"
                                "b",
                                "a" + R + "b"},
                      LossyCase{"LoneContinuation", "\x80", R},
                      LossyCase{"LoneLeadAtEnd", "a\xE2", "a" + R},
                      LossyCase{"TruncatedThreeByteIsOneReplacement",
                                "\xE2\x82"
                                "A",
                                R + "A"},
                      LossyCase{"TruncatedFourByteIsOneReplacement", "\xF0\x9F\x98", R},
                      LossyCase{"OverlongTwoByte", "\xC0\xAF", R + R},
                      LossyCase{"OverlongThreeByte", "\xE0\x80\xAF", R + R + R},
                      LossyCase{"Surrogate", "\xED\xA0\x80", R + R + R},
                      LossyCase{"AboveMaximum", "\xF4\x90\x80\x80", R + R + R + R},
                      LossyCase{"FiveByteForm", "\xF8\x88\x80\x80\x80", R + R + R + R + R},
                      LossyCase{"BrokenSequenceRestartsAtOffendingByte", "\xE2\xC3\xA9",
                                R + "\xC3\xA9"},
                      LossyCase{"LargestCodePoint", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StringFromHost, NullPointerOrZeroLengthIsEmpty) {
  const char bytes[] = "abc";
  const abi::HostStr null_pointer{nullptr, 5};
  const abi::HostStr zero_length{bytes, 0};
  EXPECT_EQ(string_from_host(&null_pointer), "");
  EXPECT_EQ(string_from_host(&zero_length), "");
}

std::vector<abi::HostStr> g_released;
extern "C" void record_release(const abi::HostStr* buffer) noexcept {
  g_released.push_back(*buffer);
}

TEST(ReleaseHostBuffer, CallsTheFunctionOnlyForANonEmptyBufferAndARealFunction) {
  const char bytes[] = "xyz";
  g_released.clear();
  release_host_buffer(bytes, 0, record_release);
  release_host_buffer(bytes, 3, nullptr);
  EXPECT_TRUE(g_released.empty());

  release_host_buffer(nullptr, 3, record_release);
  ASSERT_EQ(g_released.size(), 1u);
  EXPECT_EQ(g_released[0].ptr, nullptr);
  EXPECT_EQ(g_released[0].len, 3u);

  release_host_buffer(bytes, 2, record_release);
  ASSERT_EQ(g_released.size(), 2u);
  EXPECT_EQ(g_released[1].ptr, bytes);
  EXPECT_EQ(g_released[1].len, 2u);
}

TEST(FreeResult, IgnoresEmptyAndNullBuffers) {
  const abi::HostStr empty_mark{kEmptyMark, 0};
  const abi::HostStr null_pointer{nullptr, 7};
  free_result(&empty_mark);
  free_result(&null_pointer);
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
  EXPECT_EQ(bytes_of(slot), "second reply");
  free_result(&slot);  // the leak checker proves the first buffer went back
}

TEST(SetReplySlot, NeverReleasesWhatTheHostLeftInTheSlot) {
  // Releasing this would crash: it was never allocated.
  abi::HostStr slot{reinterpret_cast<const char*>(0xDEAD), 99};
  ReplyHolder holder{&slot};
  ASSERT_TRUE(set_reply_slot(holder, std::string("ok")));
  EXPECT_EQ(bytes_of(slot), "ok");
  free_result(&slot);
}

TEST(SetReplySlot, NoTextLeavesAnEmptySlot) {
  abi::HostStr slot{reinterpret_cast<const char*>(0xDEAD), 99};
  ReplyHolder holder{&slot};
  ASSERT_TRUE(set_reply_slot(holder, std::string("x")));
  ASSERT_TRUE(set_reply_slot(holder, std::nullopt));
  EXPECT_EQ(slot.ptr, nullptr);
  EXPECT_EQ(slot.len, 0u);
  EXPECT_TRUE(holder.written);
}

TEST(TrimUnicodeWhitespace, TrimsEveryWhiteSpaceCodePointFromBothEnds) {
  const std::vector<std::string> spaces = {"\t",           "\n",           "\v",
                                           "\f",           "\r",           " ",
                                           "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
                                           "\xE2\x80\x80", "\xE2\x80\x85", "\xE2\x80\x8A",
                                           "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                           "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const auto& space : spaces) {
    EXPECT_EQ(trim_unicode_whitespace(space + "a b" + space), "a b") << space;
    EXPECT_TRUE(is_blank(space + space)) << space;
  }
}

TEST(TrimUnicodeWhitespace, KeepsWhatIsNotWhiteSpace) {
  // Zero-width space and the byte-order mark are format characters.
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8B"
                                    "a"),
            "\xE2\x80\x8B"
            "a");
  EXPECT_EQ(trim_unicode_whitespace("a\xEF\xBB\xBF"), "a\xEF\xBB\xBF");
  EXPECT_EQ(trim_unicode_whitespace(" \xFF "), "\xFF");
  EXPECT_FALSE(is_blank("\xE2\x80\x8B"));
  EXPECT_TRUE(is_blank(""));
}

}  // namespace
}  // namespace qel::sdk
