// Runs a check in a child process, for failures a test cannot cause in its
// own process.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "support/files.h"

namespace oz::test {

// Runs `check` in a child; true when it returned true there, false when it
// returned false or the child died (of a signal, say).
inline bool in_child(const std::function<bool()>& check) {
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) ::_exit(check() ? 0 : 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs `check` in a child whose files may grow to `limit` bytes at most (a
// write past it fails with EFBIG, as it does in the application); true when
// the check returned true there.
inline bool in_child_with_file_size_limit(rlim_t limit, const std::function<bool()>& check) {
  return in_child([&] {
    survive_file_size_limit();
    rlimit size{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &size);
    return check();
  });
}

}  // namespace oz::test
