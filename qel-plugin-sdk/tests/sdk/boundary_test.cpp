/*
 * Tests how text crosses between plugin and host. Outgoing text becomes a buffer that free_result
 * or plain free gives back, with a special mark for empty text. Incoming bytes are copied into a
 * string with ill-formed UTF-8 replaced, and a host buffer goes back through the host's own
 * release function. The recording release function shares a global list with its test, which
 * clears it first.
 */
#include "qel/sdk/boundary.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace qel::sdk {
namespace {

// Not null, yet not the address of any memory either: it may be compared but not read or freed.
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
  // Spare capacity makes size and capacity differ, so a result sized by capacity would show up in
  // the comparison below.
  text.reserve(100);
  const abi::HostStr out = into_host_string(text);
  ASSERT_NE(out.ptr, nullptr);
  EXPECT_NE(out.ptr, text.data());
  EXPECT_EQ(bytes_of(out), text);
  free_result(&out);
}

TEST(IntoHostString, CommandReplyBuffersCanBeReleasedWithPlainFree) {
  const abi::HostStr out = into_host_string("reply");
  // Plain free is only valid for memory from the malloc family, so this ties into_host_string to
  // that allocator. The cast is needed because HostStr holds a pointer to const.
  std::free(const_cast<char*>(out.ptr));
}

// The name is also the suffix of the generated test's name, so it must be unique and made of
// letters, digits or underscores.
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

// The host reader and utf8_lossy are held to the same expectation, so the two cannot drift apart.
TEST_P(StringFromHostTest, ReplacesEachMaximalIllFormedSubpartOnce) {
  const auto& c = GetParam();
  const abi::HostStr text{c.input.data(), c.input.size()};
  EXPECT_EQ(string_from_host(&text), c.expected);
  EXPECT_EQ(text::utf8_lossy(c.input), c.expected);
}

// U+FFFD, the replacement character, in UTF-8.
const std::string R = "\xEF\xBF\xBD";

// One replacement covers the longest start of a valid sequence: E2 82 before "A" is such a start
// and gives one, while C0 can start nothing, so C0 AF gives two. Some literals are split because a
// hex escape would otherwise take a following letter such as "b" as another digit.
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
  // The length claims 5 bytes behind a null pointer, so the pointer has to be checked before
  // anything is copied.
  const abi::HostStr null_pointer{nullptr, 5};
  const abi::HostStr zero_length{bytes, 0};
  EXPECT_EQ(string_from_host(&null_pointer), "");
  EXPECT_EQ(string_from_host(&zero_length), "");
}

// A plain C function pointer carries no state, so the calls are recorded in a global. Only pointer
// and length are kept, not the bytes.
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

  // The length alone decides: a null pointer with length 3 is still handed to the host's function,
  // unchanged.
  release_host_buffer(nullptr, 3, record_release);
  ASSERT_EQ(g_released.size(), 1u);
  EXPECT_EQ(g_released[0].ptr, nullptr);
  EXPECT_EQ(g_released[0].len, 3u);

  release_host_buffer(bytes, 2, record_release);
  ASSERT_EQ(g_released.size(), 2u);
  EXPECT_EQ(g_released[1].ptr, bytes);
  EXPECT_EQ(g_released[1].len, 2u);
}

// Either sign of emptiness is enough here, a zero length or a null pointer. Passing the mark on to
// free would be undefined behaviour.
TEST(FreeResult, IgnoresEmptyAndNullBuffers) {
  const abi::HostStr empty_mark{kEmptyMark, 0};
  const abi::HostStr null_pointer{nullptr, 7};
  free_result(&empty_mark);
  free_result(&null_pointer);
}

}  // namespace
}  // namespace qel::sdk
