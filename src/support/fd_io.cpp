/*
 * Wraps reads, writes and socket transfers around the transfer loop, each step moving the bytes
 * after the done already moved. whole turns the byte count into plain success where every byte is
 * required.
 */
#include "support/fd_io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace oz {

namespace {

Result<void> whole(Result<std::size_t> moved) {
  OZ_RETURN_IF_FAILED(moved);
  return {};
}

}  // namespace

Result<void> write_all(int fd, const void* data, std::size_t size) {
  auto* bytes = static_cast<const std::uint8_t*>(data);
  // POLLOUT makes a write that moves nothing an EIO error rather than an early end.
  return whole(transfer(
      fd, size, [&](std::size_t done) { return ::write(fd, bytes + done, size - done); }, false,
      POLLOUT));
}

Result<std::size_t> read_up_to(int fd, void* out, std::size_t size) {
  auto* bytes = static_cast<std::uint8_t*>(out);
  // until_end makes the end of the file stop the loop and return the short count.
  return transfer(
      fd, size, [&](std::size_t done) { return ::read(fd, bytes + done, size - done); }, true);
}

Result<void> read_exact(int fd, void* out, std::size_t size) {
  auto* bytes = static_cast<std::uint8_t*>(out);
  // Without until_end, a read of 0 bytes is "the data ended early".
  return whole(
      transfer(fd, size, [&](std::size_t done) { return ::read(fd, bytes + done, size - done); }));
}

Result<std::size_t> pread_up_to(int fd, void* out, std::size_t size, off_t offset) {
  auto* bytes = static_cast<std::uint8_t*>(out);
  return transfer(
      fd, size,
      [&](std::size_t done) {
        // The offset grows by done, so each retry reads the next bytes without moving the file
        // position.
        return ::pread(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
      },
      true);
}

Result<void> send_all(int fd, const void* data, std::size_t size,
                      std::optional<Deadline> deadline) {
  auto* bytes = static_cast<const std::uint8_t*>(data);
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. With a deadline, MSG_DONTWAIT turns a
  // blocking send into EAGAIN, which transfer retries after polling.
  const int flags = MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0);
  return whole(transfer(
      fd, size, [&](std::size_t done) { return ::send(fd, bytes + done, size - done, flags); },
      false, POLLOUT, deadline));
}

Result<void> recv_exact(int fd, void* out, std::size_t size, std::optional<Deadline> deadline) {
  auto* bytes = static_cast<std::uint8_t*>(out);
  // With a deadline, MSG_DONTWAIT keeps recv from blocking past it; without one, recv waits as
  // long as needed.
  const int flags = deadline ? MSG_DONTWAIT : 0;
  return whole(transfer(
      fd, size, [&](std::size_t done) { return ::recv(fd, bytes + done, size - done, flags); },
      false, POLLIN, deadline));
}

}  // namespace oz
