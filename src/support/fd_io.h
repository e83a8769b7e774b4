// Blocking transfers of bytes through file descriptors, written once: every
// transfer goes on after a signal (EINTR) and after a short read or write.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <optional>

#include "support/result.h"

namespace oz {

using Deadline = std::chrono::steady_clock::time_point;

// The loop behind every function below. `step(done)` moves the next piece
// (at most `size - done` bytes) and returns what read(2) or write(2) would.
// With `until_end`, a step that moves nothing ends the transfer early;
// without it that is an error. With a deadline, `fd` is polled for `events`
// before each step and a step that would block is tried again.
template <class Step>
Result<std::size_t> transfer(int fd, std::size_t size, Step step, bool until_end = false,
                             short events = POLLIN, std::optional<Deadline> deadline = {}) {
  std::size_t done = 0;
  while (done < size) {
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                               std::chrono::steady_clock::now());
      if (left.count() <= 0) return unexpected("timed out", ETIMEDOUT);
      pollfd ready{fd, events, 0};
      int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
      if (polled < 0 && errno != EINTR) return unexpected(errno_error("poll"));
      if (polled <= 0) continue;
    }
    ssize_t n = step(done);
    if (n < 0) {
      if (errno == EINTR || (deadline && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
      return unexpected(errno_error(events == POLLOUT ? "write" : "read"));
    }
    if (n == 0) {
      if (until_end) break;
      if (events == POLLOUT) return unexpected("write", EIO);
      return unexpected("the data ended early");
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<void> write_all(int fd, const void* data, std::size_t size);
// Reads until `size` bytes or the end of the file; returns how many were read.
Result<std::size_t> read_up_to(int fd, void* out, std::size_t size);
// The same from `offset`, without moving the file's position.
Result<std::size_t> pread_up_to(int fd, void* out, std::size_t size, off_t offset);
Result<void> read_exact(int fd, void* out, std::size_t size);

// Sockets: no SIGPIPE; with a deadline, the whole transfer must end by then.
Result<void> send_all(int fd, const void* data, std::size_t size,
                      std::optional<Deadline> deadline = {});
Result<void> recv_exact(int fd, void* out, std::size_t size, std::optional<Deadline> deadline = {});

}  // namespace oz
