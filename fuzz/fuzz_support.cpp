// What every fuzz target shares.
#include <cstdio>
#include <cstdlib>

#include "fuzz_input.h"

namespace krel::fuzz {

void Broken(const char* what) {
  std::fprintf(stderr, "fuzz target check failed: %s\n", what);
  std::abort();
}

}  // namespace krel::fuzz
