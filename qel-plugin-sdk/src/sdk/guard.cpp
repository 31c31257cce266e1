/*
 * Reports failures on stderr: fatal then aborts the process, while a provider fault is just
 * written out.
 */
#include "qel/sdk/guard.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace qel::sdk {

void fatal(const char* what) noexcept {
  std::fprintf(stderr, "%s\n", what);
  std::fflush(stderr);
  std::abort();
}

void report_provider_fault(const char* where) noexcept {
  try {
    // Rethrows the exception being handled to learn its type, so call this only from within a
    // catch block.
    throw;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qel provider fault in %s: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "qel provider fault in %s\n", where);
  }
}

}  // namespace qel::sdk
