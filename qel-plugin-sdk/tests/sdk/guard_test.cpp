// The fault policies a function handed to the host runs its body under.
#include "qel/sdk/guard.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

namespace qel::sdk {
namespace {

// Not derived from std::exception, so a handler for that type alone would miss it, and there is no
// what() text to print.
struct Foreign {};

TEST(FaultPolicies, ContainedAnswersTheFaultSilently) {
  ::testing::internal::CaptureStderr();
  // 70 stands in only for a body that throws; the body that returns 4 gets its 4 through
  // unchanged.
  EXPECT_EQ(contained(uint32_t{70}, []() -> uint32_t { throw std::bad_alloc(); }), 70u);
  EXPECT_EQ(contained(uint32_t{70}, []() -> uint32_t { return 4; }), 4u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(FaultPolicies, ReportedWritesOneLineAndAnswersTheFault) {
  struct Case {
    const char* what;
    // Lambdas without captures convert to this plain function pointer, so rows with different
    // bodies fit in one array.
    uint32_t (*body)();
    std::string line;
  };
  const Case cases[] = {
      {"std::exception", []() -> uint32_t { throw std::runtime_error("broken"); },
       "qel provider fault in stream handler: broken\n"},
      {"foreign", []() -> uint32_t { throw Foreign{}; }, "qel provider fault in stream handler\n"},
      {"no fault", []() -> uint32_t { return 0; }, ""},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    // The capture is opened just before the call and read right after it, so each row sees only
    // its own output.
    const uint32_t answer = reported("stream handler", uint32_t{1}, c.body);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line) << c.what;
    // An empty expected line marks the row without a fault, whose body returns 0; the two throwing
    // rows must give the fault answer 1.
    EXPECT_EQ(answer, c.line.empty() ? 0u : 1u) << c.what;
  }

  // Without a result the callback returns normally after the line.
  ::testing::internal::CaptureStderr();
  reported("provider destroy", [] { throw std::logic_error("kept"); });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "qel provider fault in provider destroy: kept\n");
}

}  // namespace
}  // namespace qel::sdk
