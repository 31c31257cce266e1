// Scripts that exhaust the engine's heap or stack end with a clear status,
// and the host goes on serving the next call. These run long in an
// instrumented build, so they stay out of the threaded suite; the threaded
// paths they share with every other run are covered there.
#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "codemode_fixture.hpp"

namespace qel::codemode::testing {
namespace {

using CodemodeEngineLimits = CodemodeTest;

constexpr uint64_t kHeapBudget = 33554432;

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

// The largest buffer a script can still hold, to within 8 bytes: what the
// engine itself uses of the budget depends on its build and the catalog.
uint64_t largest_buffer(const std::function<Value(const std::string&)>& run) {
  uint64_t fits = 0;
  uint64_t refused = kHeapBudget;
  while (refused - fits > 8) {
    const uint64_t middle = fits + (refused - fits) / 2;
    Value outcome = run("let hold = new ArrayBuffer(" + std::to_string(middle) + "); return 1;");
    (outcome["status"] == "completed" ? fits : refused) = middle;
  }
  return fits;
}

// With the budget all but full, the engine's own error and clean-up paths
// are the ones refused: building the error of `null.f`, or a bound
// function. Some of those crash the engine; its process dies, and the call
// still ends with the memory text (or, a little further from the edge,
// with the script's own error).
TEST_F(CodemodeEngineLimits, ScriptsAtTheEdgeOfTheBudgetEndWithTheMemoryText) {
  auto runner = [this](const std::string& code) { return run(code, 120000); };
  const uint64_t fits = largest_buffer(runner);
  ASSERT_GT(fits, kHeapBudget - 1048576);
  std::vector<std::string> cases;
  for (uint64_t below = 4096; below >= 48; below -= 48) {
    cases.push_back("let hold = new ArrayBuffer(" + std::to_string(fits - below) + "); null.f;");
  }
  for (uint64_t below : {65536, 16384, 4096, 1024}) {
    cases.push_back("let hold = new ArrayBuffer(" + std::to_string(fits - below) +
                    "); let f = function () {}; for (let i = 0; ; i++) f = f.bind(null, i);");
  }
  std::atomic<int> memory_ends = 0;
  constexpr size_t kAtOnce = 4;
  for (size_t first = 0; first < cases.size(); first += kAtOnce) {
    std::vector<std::thread> runs;
    for (size_t i = first; i < std::min(cases.size(), first + kAtOnce); ++i) {
      runs.emplace_back([&, code = cases[i]] {
        Value outcome = runner(code);
        EXPECT_EQ(outcome["status"], "error") << code << "\n" << outcome;
        const bool bind = code.find("bind") != std::string::npos;
        if (outcome["error"] == "codemode memory budget exceeded") {
          ++memory_ends;
        } else {
          EXPECT_FALSE(bind) << code << "\n" << outcome;
          EXPECT_EQ(outcome["error"], "cannot read property 'f' of null") << code;
        }
      });
    }
    for (std::thread& thread : runs) thread.join();
  }
  EXPECT_GT(memory_ends.load(), 4);
  expect_host_goes_on();
}

}  // namespace
}  // namespace qel::codemode::testing
