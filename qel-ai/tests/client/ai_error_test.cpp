// The fixed texts of the client's errors.
#include "ai_error.hpp"

#include <gtest/gtest.h>

namespace qel::ai {
namespace {

// The table pins the edges of the format: a missing status drops the number, an empty message
// still keeps the colon and space, a provider error shows its code in brackets, and line breaks or
// brackets inside a message pass through unescaped.
TEST(AiError, DisplaysEachKindWithItsFixedText) {
  const std::string idle =
      "stream idle timeout: no response bytes received; retry the request or increase "
      "--stream-idle-timeout";
  struct Case {
    AiError error;
    std::string text;
  };
  const Case cases[] = {
      {AiError::http(408, idle), "http error 408: " + idle},
      {AiError::http(std::nullopt, idle), "http error: " + idle},
      {AiError::http(500, ""), "http error 500: "},
      {AiError::sse("x"), "sse error: x"},
      {{AiError::Kind::AuthError, "x", {}, {}}, "auth error: x"},
      {AiError::abort("Request aborted"), "abort error: Request aborted"},
      {{AiError::Kind::SchemaError, "x", {}, {}}, "schema error: x"},
      {AiError::provider("retry_after_exceeds_cap", "too long"),
       "provider error [retry_after_exceeds_cap]: too long"},
      {{AiError::Kind::UsageError, "x", {}, {}}, "usage error: x"},
      {AiError::sse("a\nb: [c]"), "sse error: a\nb: [c]"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_ai_error(c.error), c.text);
}

// The two-argument form adds to what the string holds, so the "> " must survive. The status 7 is
// printed as given.
TEST(AiError, AppendsToTheSink) {
  std::string sink = "> ";
  format_ai_error(AiError::http(7, "m"), sink);
  EXPECT_EQ(sink, "> http error 7: m");
}

}  // namespace
}  // namespace qel::ai
