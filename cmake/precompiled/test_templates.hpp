#pragma once
// Part of the test suites' precompiled header, never called: the
// assertions on JSON values, texts and numbers that nearly every suite
// makes alike (see json_templates.hpp for why).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "json_templates.hpp"

namespace qel::precompiled {

inline void test_templates(const json::Value& value, const std::string& text) {
  EXPECT_EQ(value, value);
  EXPECT_EQ(text, text);
  EXPECT_EQ(text, "x");
  EXPECT_NE(text, "x");
  EXPECT_EQ(1u, 1u);
  EXPECT_EQ(1, 1);
  EXPECT_TRUE(value.is_object());
  EXPECT_FALSE(text.empty());
  EXPECT_THAT(text, ::testing::HasSubstr("x"));
  (void)::testing::PrintToString(value);
}

}  // namespace qel::precompiled
