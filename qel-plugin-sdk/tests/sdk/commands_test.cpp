/*
 * Tests the JSON around a command: reading its arguments from the host's raw input, where unusable
 * input gives an empty object or no value instead of an error, and writing its reply.
 */
#include "qel/sdk/commands.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qel::sdk {
namespace {

// Borrows the bytes, so the string must outlive the result.
abi::HostStr view(const std::string& text) {
  return abi::HostStr{text.data(), text.size()};
}

TEST(JsonObjectOrEmpty, AnythingButAnObjectIsEmpty) {
  EXPECT_EQ(json_object_or_empty(R"({"a":1})"), json::Value::object({{"a", 1}}));
  for (const char* text : {"", "[1]", "\"x\"", "not json", "{"}) {
    EXPECT_EQ(json_object_or_empty(text), json::Value::object()) << text;
  }
}

TEST(CommandArgs, TakesTheStringArgsOfTheRawInput) {
  struct Case {
    std::string input;
    std::optional<std::string> args;
  };
  // An empty "args" is still a value; a number, a missing key or plain text gives none.
  const Case cases[] = {
      {R"({"args":"start now"})", "start now"},
      {R"({"args":""})", ""},
      {R"({"args":3})", std::nullopt},
      {R"({"other":"x"})", std::nullopt},
      {"start now", std::nullopt},
      {"", std::nullopt},
      // Raw bytes: ill-formed UTF-8 makes the input unreadable, not repaired.
      {"{\"args\":\"a\xFF\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    const abi::HostStr input = view(c.input);
    EXPECT_EQ(command_args(&input), c.args) << c.input;
  }
  // Length 4 behind a null pointer must not be read.
  const abi::HostStr null_input{nullptr, 4};
  EXPECT_EQ(command_args(&null_input), std::nullopt);
}

TEST(CommandReplyJson, PutsKindAndTextBeforeThePluginKeys) {
  // Compared as text, not as JSON values, so the order of the keys is checked too.
  EXPECT_EQ(command_reply_json("hi"), R"({"kind":"message","text":"hi"})");
  EXPECT_EQ(command_reply_json("hi", json::Value::object({{"markdown", true}})),
            R"({"kind":"message","text":"hi","markdown":true})");
}

}  // namespace
}  // namespace qel::sdk
