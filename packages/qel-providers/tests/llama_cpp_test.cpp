// The llama.cpp provider's server root and request defaults.
#include <gtest/gtest.h>

#include "providers.hpp"

namespace qel::providers {
namespace {

TEST(LlamaCppRoot, TrailingSlashesThenEveryTrailingV1) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://h:8080", "http://h:8080"},
      {"http://h:8080/v1/", "http://h:8080"},
      {"http://h/v1/v1", "http://h"},
      {"http://h//v1", "http://h/"},
      {"///", ""},
      {"http://h/v10", "http://h/v10"},
  };
  for (const auto& [base, root] : cases) EXPECT_EQ(llama_cpp_server_root(base), root) << base;
}

TEST(LlamaCppRequest, TenMinutesUnlessTheOptionsSayOtherwise) {
  ai::Model model = new_model("m", "M", kCompletionsApi, "llama-cpp", "");
  ai::StreamOptions options;
  // The base's trailing slash must not double up when /v1 is appended.
  Adjusted plain = llama_cpp_request("http://h/", std::nullopt, model, options);
  EXPECT_EQ(plain.options.timeoutMs, 600000u);
  EXPECT_EQ(plain.model.baseUrl, "http://h/v1");
  // Values already set in the options win: 5 replaces the 600000 ms default, and "own" outlasts
  // the "other" passed as an argument.
  options.timeoutMs = 5;
  options.apiKey = "own";
  Adjusted given = llama_cpp_request("http://h", std::string("other"), model, options);
  EXPECT_EQ(given.options.timeoutMs, 5u);
  EXPECT_EQ(given.options.apiKey, "own");
}

}  // namespace
}  // namespace qel::providers
