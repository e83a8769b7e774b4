/*
 * Reports an unrecoverable error on stderr, flushes it and aborts the process.
 */
#include <cstdio>
#include <cstdlib>

#include "lib/support/guarded.h"

namespace oz {

void fatal(const char* what) {
  std::fprintf(stderr, "ostrel-zorada: fatal: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace oz
