/*
 * Feeds hand-built host events to the three event accessors and checks which kind numbers each one
 * answers for and how it turns the host's byte ranges into strings.
 */
#include "qel/sdk/events.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qel::sdk {
namespace {

// The view borrows the string's bytes, so the string has to outlive the event built from it.
abi::HostStr host_view(const std::string& text) {
  return abi::HostStr{text.data(), text.size()};
}

TEST(EventAccessors, EachReadsOnlyItsOwnKinds) {
  const std::set<uint32_t> text_kinds = {21, 22, 23};
  const std::set<uint32_t> other_kinds = {3,  4,  5,  6,  7,  9,  10, 11, 12, 13,
                                          14, 15, 27, 28, 31, 32, 34, 35, 36};
  const std::set<uint32_t> call_kinds = {24, 25, 29};
  const std::string a = "{\"a\":1}", b = "bash", c = "{\"cmd\":\"ls\"}";
  // The sweep also passes through kinds in none of the three sets, such as 0 and 33, which must
  // give nothing from all three accessors.
  for (uint32_t kind = 0; kind <= 40; ++kind) {
    const abi::HostEvent event{kind, host_view(a), host_view(b), host_view(c)};
    EXPECT_EQ(event_text(&event).has_value(), text_kinds.count(kind) == 1) << kind;
    EXPECT_EQ(event_text_other(&event).has_value(), other_kinds.count(kind) == 1) << kind;
    EXPECT_EQ(tool_call_event(&event).has_value(), call_kinds.count(kind) == 1) << kind;
  }
}

TEST(EventAccessors, CopyTextsLossilyAndReadMissingOnesAsEmpty) {
  // 0xFF cannot occur in UTF-8, so the copy must hold U+FFFD, the bytes EF BF BD, in its place.
  const std::string a = "id-\xFF";
  const std::string c = "{}";
  const abi::HostEvent call{29, host_view(a), abi::HostStr{nullptr, 0}, host_view(c)};
  const auto read = tool_call_event(&call);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::get<0>(*read), "id-\xEF\xBF\xBD");
  EXPECT_EQ(std::get<1>(*read), "");
  EXPECT_EQ(std::get<2>(*read), "{}");

  // A null pointer must read as empty text even with a length of 9, and the event still counts as
  // present.
  const abi::HostEvent message{23, abi::HostStr{nullptr, 9}, {}, {}};
  EXPECT_EQ(event_text(&message), "");
}

}  // namespace
}  // namespace qel::sdk
