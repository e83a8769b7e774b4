// Runs a check in a child process, for failures a test cannot cause in its
// own process.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "support/files.h"

namespace oz::test {

// Runs `check` in a child whose files may grow to `limit` bytes at most (a
// write past it fails with EFBIG, as it does in the application); true when
// the check returned true there.
inline bool in_child_with_file_size_limit(rlim_t limit, const std::function<bool()>& check) {
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    survive_file_size_limit();
    rlimit size{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &size);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace oz::test
