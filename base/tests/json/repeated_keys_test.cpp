#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "qel/json/json.hpp"

namespace {

std::vector<std::string> keys_of(const qel::json::Node& node) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : node.members) keys.push_back(key);
  return keys;
}

constexpr const char* kRepeated = R"({"a":1,"b":{"k":1,"k":{"z":1}},"a":[2],"c":null,"b":3})";

TEST(RepeatedKeys, PairsKeepEveryOccurrenceInTextOrder) {
  auto node = qel::json::parse_pairs(kRepeated);
  ASSERT_TRUE(node.ok()) << node.error();
  EXPECT_EQ(keys_of(*node), (std::vector<std::string>{"a", "b", "a", "c", "b"}));
  EXPECT_EQ(keys_of(node->members[1].second), (std::vector<std::string>{"k", "k"}));
  EXPECT_EQ(node->members[0].second.unsigned_value, 1u);
  EXPECT_EQ(node->members[2].second.kind, qel::json::Node::Kind::Array);
}

TEST(RepeatedKeys, ValueKeepsLaterValueAtFirstPlace) {
  auto value = qel::json::parse(kRepeated);
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_EQ(qel::json::write(*value), R"({"a":[2],"b":3,"c":null})");
}

TEST(RepeatedKeys, ToValueAppliesTheSameRuleFromCopyOrMove) {
  auto node =
      qel::json::parse_pairs(R"({"x":{"k":1,"k":{"z":"s"}},"y":true,"x":{"k":0,"j":1,"k":2}})");
  ASSERT_TRUE(node.ok()) << node.error();
  const std::string expected = R"({"x":{"k":2,"j":1},"y":true})";
  EXPECT_EQ(qel::json::write(qel::json::to_value(*node)), expected);
  EXPECT_EQ(qel::json::write(qel::json::to_value(std::move(node).value())), expected);
}

TEST(RepeatedKeys, ManyKeysAndRepeatsInOneObject) {
  // Large enough that a per-key linear search would dominate the run.
  std::string text = "{";
  constexpr int kKeys = 20000;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kKeys; ++i) {
      if (text.size() > 1) text += ',';
      text += "\"k" + std::to_string(i) + "\":" + std::to_string(i + round * kKeys);
    }
  }
  text += "}";
  auto value = qel::json::parse(text);
  ASSERT_TRUE(value.ok()) << value.error();
  ASSERT_EQ(value->size(), static_cast<std::size_t>(kKeys));
  EXPECT_EQ(value->begin().key(), "k0");
  EXPECT_EQ((*value)["k0"], kKeys);
  EXPECT_EQ((*value)["k19999"], 2 * kKeys - 1);
}

// Reading straight into a value and going through the pair tree give the
// same value, also for objects whose repeats straddle the size at which an
// object starts keeping an index of its keys, and for objects read after a
// large one at the same depth, which must start with no members of its.
TEST(RepeatedKeys, DirectReadingAgreesWithThePairTree) {
  std::vector<std::string> texts = {kRepeated, "[]", "{}", R"([{"a":{"a":{"a":1}},"a":2}])"};
  for (int members : {15, 16, 17, 40}) {
    std::string text = "{";
    for (int i = 0; i < members; ++i) {
      text += "\"k" + std::to_string(i % (members - 1)) + "\":{\"v\":[" + std::to_string(i) + "]},";
    }
    text += "\"k0\":\"last\"}";
    texts.push_back(text);
    texts.push_back("[" + text + R"(,{"k3":1,"x":2,"k3":3},{}])");
  }
  for (const std::string& text : texts) {
    auto direct = qel::json::parse(text);
    auto pairs = qel::json::parse_pairs(text);
    ASSERT_TRUE(direct.ok() && pairs.ok()) << text;
    EXPECT_EQ(qel::json::write(*direct), qel::json::write(qel::json::to_value(*pairs))) << text;
  }
}

}  // namespace
