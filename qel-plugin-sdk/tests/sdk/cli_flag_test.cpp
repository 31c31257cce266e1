/*
 * Tests reading a command-line flag through a runtime action and judging its value. A scripted
 * fake runtime supplies status and reply and records the request and the released buffers.
 */
#include "qel/sdk/cli_flag.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "fake_host.hpp"

namespace qel::sdk {
namespace {

using testing::fake_link;
using testing::fake_runtime;
using testing::FakeRuntime;

// Only true and strings count as set, except the empty string and "false" in any of the listed
// spellings. So "0" and "no" are true, while the number 1 is false.
TEST(FlagTruthy, ReadsFlagValues) {
  struct Case {
    std::optional<json::Value> value;
    bool expected;
  };
  const Case cases[] = {
      {json::Value(true), true},     {json::Value(false), false},   {json::Value("FALSE"), false},
      {json::Value("False"), false}, {json::Value("false"), false}, {json::Value("0"), true},
      {json::Value("no"), true},     {json::Value(""), false},      {json::Value("falsey"), true},
      {json::Value(1), false},       {json::Value(nullptr), false}, {json::Value::array(), false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flag_truthy(c.value), c.expected) << (c.value ? c.value->dump() : "none");
  }
}

TEST(ReadCliFlag, AsksByNameAndTreatsEveryFailureAsNoValue) {
  FakeRuntime& fake = fake_runtime();
  fake.reply = R"({"value":"on"})";
  EXPECT_EQ(read_cli_flag(fake_link(), "bypass"), json::Value("on"));
  EXPECT_EQ(fake.last_code, 16u);
  EXPECT_EQ(fake.last_request, R"({"name":"bypass"})");

  // The first case has a good value but status 1, so the status must win over the reply; the
  // others succeed with unusable replies.
  for (const auto& [status, reply] : std::initializer_list<std::pair<uint32_t, std::string>>{
           {1, R"({"value":true})"}, {0, "{"}, {0, R"({"other":1})"}, {0, ""}, {0, "[true]"}}) {
    FakeRuntime& scripted = fake_runtime();
    scripted.status = status;
    scripted.reply = reply;
    EXPECT_FALSE(read_cli_flag(fake_link(), "bypass")) << reply;
    // The host's reply must be released once even when it yields no value. The count is per round,
    // which needs fake_runtime() to start from an empty record each time.
    EXPECT_EQ(scripted.released.size(), 1u);
  }
  EXPECT_FALSE(read_cli_flag(std::nullopt, "bypass"));
}

}  // namespace
}  // namespace qel::sdk
