// Scripts that exhaust the engine's heap or stack end with a clear status,
// and the host goes on serving the next call. These run long in an
// instrumented build, so they stay out of the threaded suite; the threaded
// paths they share with every other run are covered there.
#include "codemode_fixture.hpp"

namespace qel::codemode::testing {
namespace {

using CodemodeEngineLimits = CodemodeTest;

TEST_F(CodemodeEngineLimits, HeapAndStackLimitsEndTheScript) {
  struct Case {
    const char* code;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"const a = []; while (true) a.push('x'.repeat(65536) + a.length);",
       "codemode memory budget exceeded"},
      {"const a = []; for (;;) { try { a.push(new Array(100000).fill(a.length)); } catch (e) {} }",
       "codemode memory budget exceeded"},
      {"let s = 'x'; for (;;) s = s + s;", nullptr},
      {"function f(n) { return f(n + 1) + 1; } return f(0);", "stack overflow"},
  };
  // The longest deadline allowed: a sanitizer build allocates slowly, and the
  // budget, not the clock, must end these scripts.
  for (const Case& c : cases) {
    Value outcome = run(c.code, 120000);
    EXPECT_EQ(outcome["status"], "error") << c.code;
    if (c.error != nullptr) {
      EXPECT_EQ(outcome["error"], c.error) << c.code;
    }
    EXPECT_FALSE(outcome["error"].get<std::string>().empty());
  }
  expect_host_goes_on();
}

}  // namespace
}  // namespace qel::codemode::testing
