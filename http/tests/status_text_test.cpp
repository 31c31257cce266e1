#include "qel/http/status_text.hpp"

#include <gtest/gtest.h>

namespace qel::http {
namespace {

TEST(ReasonPhrase, GivesTheStandardPhraseOfEachClass) {
  const struct {
    int status;
    std::string_view phrase;
  } cases[] = {
      {100, "Continue"},
      {200, "OK"},
      {204, "No Content"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {404, "Not Found"},
      {418, "I'm a teapot"},
      {429, "Too Many Requests"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {503, "Service Unavailable"},
      {511, "Network Authentication Required"},
  };
  for (const auto& c : cases) EXPECT_EQ(reason_phrase(c.status), c.phrase) << c.status;
}

TEST(ReasonPhrase, IsEmptyForCodesWithoutOne) {
  // Both ends of the table, gaps inside it, and numbers that are no status.
  for (int status : {99, 104, 199, 209, 306, 419, 512, 599, 0, -404, 100000})
    EXPECT_EQ(reason_phrase(status), "") << status;
}

}  // namespace
}  // namespace qel::http
