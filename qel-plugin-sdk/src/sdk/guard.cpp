#include "qel/sdk/guard.hpp"

#include <cstdio>
#include <cstdlib>

namespace qel::sdk {

void fatal(const char* what) noexcept {
  std::fprintf(stderr, "%s\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace qel::sdk
