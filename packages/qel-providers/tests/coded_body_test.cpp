// Answers compressed unasked, through the plug-in's real entry: nothing
// asks for a content coding, so a coded stream or error body ends the
// request with a text that names the coding, not with whatever its bytes
// would have been taken for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "antigravity_fixture.hpp"

namespace qel::providers::testing {
namespace {

using CodedBodyTest = AntigravityTest;

const std::string kRefusal =
    "response body uses content coding gzip, which was not asked for and is not decoded";

// One text chunk, its finish and the end of the stream, in gzip.
constexpr const char* kGzipStream =
    "1f8b08000000000002034b492c49b452a8564acec8cf4c4e2d56b28aae564a49cd294954b2020ae6e795a4e695"
    "28592965642ad5ea28a565e6651667c417a52616e7e701458b4bf20b946a636bb9b852c0c644bbf8fbb9c67271"
    "010068faea0055000000";

Value gzip_answer(int status, std::string_view type) {
  return {{"status", status},
          {"headers", Value::array({Value::array({"content-type", std::string(type)}),
                                    Value::array({"content-encoding", "gzip"})})},
          {"pieces", Value::array({{{"hex", kGzipStream}}})}};
}

TEST_F(CodedBodyTest, ACompatibleStreamNamesTheCoding) {
  ASSERT_EQ(load(), 0u);
  struct Case {
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {200, "sse error: error reading sse body: " + kRefusal},
      {400, "http error 400: " + kRefusal},
  };
  for (const Case& c : cases) {
    server_->reset();
    script({gzip_answer(c.status, "text/event-stream")});
    const StreamOutcome outcome =
        stream("openrouter", request("openrouter", {{"apiKey", "sk-test"}}));
    const Value message = final_of(outcome);
    EXPECT_EQ(message["stopReason"], "error") << c.status;
    EXPECT_EQ(message["errorMessage"], c.error) << c.status;
    EXPECT_EQ(message["content"], Value::array()) << c.status;
  }
}

// An error status keeps its number beside the refusal: a 401 tells the
// user to sign in again.
TEST_F(CodedBodyTest, AnAntigravityStreamNamesTheCoding) {
  ASSERT_EQ(load(), 0u);
  Value model = catalog_model(*providers_, "antigravity");
  model["baseUrl"] = server_->url("/");
  struct Case {
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {200, "Antigravity stream read failed: request or response body error for url (" +
                server_->url("/v1internal:streamGenerateContent?alt=sse") + "): " + kRefusal},
      {401, "Antigravity request failed: HTTP 401 " + kRefusal},
      {500, "Antigravity request failed: HTTP 500 " + kRefusal},
  };
  for (const Case& c : cases) {
    server_->reset();
    server_->script("/v1internal:streamGenerateContent",
                    Value::array({gzip_answer(c.status, "text/event-stream")}));
    const Value body = {{"model", model},
                        {"context", user_context("hello")},
                        {"options", {{"apiKey", "tok|proj-0000000042"}}}};
    const Value message = final_of(stream("antigravity", body));
    EXPECT_EQ(message["stopReason"], "error") << c.status;
    EXPECT_EQ(message["errorMessage"], c.error) << c.status;
  }
}

}  // namespace
}  // namespace qel::providers::testing
