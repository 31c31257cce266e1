/*
 * Pins the exact JSON text of a tool result, with quotes escaped and "details" written only when a
 * value is passed.
 */
#include "qel/sdk/tool_result.hpp"

#include <gtest/gtest.h>

namespace qel::sdk {
namespace {

TEST(ToolResultJson, WritesContentThenDetails) {
  EXPECT_EQ(tool_result_json("done"), R"({"content":[{"type":"text","text":"done"}]})");
  EXPECT_EQ(tool_result_json("a\"b", json::Value::object({{"n", 1}})),
            R"({"content":[{"type":"text","text":"a\"b"}],"details":{"n":1}})");
}

}  // namespace
}  // namespace qel::sdk
