/*
 * Checks how JSON objects with repeated keys are read. parse_pairs keeps every occurrence in text
 * order, while parse and to_value fold them, leaving a key at its first place with its last value.
 */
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
  // members[1] is the first "b", so repeats inside a nested object are kept too.
  EXPECT_EQ(keys_of(node->members[1].second), (std::vector<std::string>{"k", "k"}));
  EXPECT_EQ(node->members[0].second.unsigned_value, 1u);
  EXPECT_EQ(node->members[2].second.kind, qel::json::Node::Kind::Array);
}

TEST(RepeatedKeys, ValueKeepsLaterValueAtFirstPlace) {
  auto value = qel::json::parse(kRepeated);
  ASSERT_TRUE(value.ok()) << value.error();
  // "b" comes before "c" although its final value 3 stands last in the text, because its place was
  // set by the first "b".
  EXPECT_EQ(qel::json::write(*value), R"({"a":[2],"b":3,"c":null})");
}

TEST(RepeatedKeys, ToValueAppliesTheSameRuleFromCopyOrMove) {
  auto node =
      qel::json::parse_pairs(R"({"x":{"k":1,"k":{"z":"s"}},"y":true,"x":{"k":0,"j":1,"k":2}})");
  ASSERT_TRUE(node.ok()) << node.error();
  // The later "x" replaces the earlier one whole, without merging, so "z" is gone. Inside it "k"
  // goes from 0 to 2 and stays ahead of "j".
  const std::string expected = R"({"x":{"k":2,"j":1},"y":true})";
  EXPECT_EQ(qel::json::write(qel::json::to_value(*node)), expected);
  // The move comes last because it gives up the node's contents.
  EXPECT_EQ(qel::json::write(qel::json::to_value(std::move(node).value())), expected);
}

TEST(RepeatedKeys, ManyKeysAndRepeatsInOneObject) {
  // Large enough that a per-key linear search would dominate the run.
  std::string text = "{";
  constexpr int kKeys = 20000;
  // Round 0 gives k0 to k19999 the values 0 to 19999, and round 1 repeats the keys with 20000 to
  // 39999. After folding, k0 holds 20000 and k19999 holds 39999.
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

}  // namespace
