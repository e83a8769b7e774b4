/*
 * Whole-file reads and writes with POSIX calls that retry when a signal interrupts them, plus
 * folder creation that reports failure as false instead of throwing.
 */
#include "lib/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/support/unique_fd.h"

namespace oz {

// Only regular files are read: O_NONBLOCK keeps the open from blocking on a FIFO or device, which
// the S_ISREG check then rejects. Content is read in 64 KiB chunks until end of file; an empty
// file yields an empty string, not none.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info;
  if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// A short write continues with the rest, and a write of 0 bytes counts as failure so the loop
// cannot spin. The result of close counts too. On an early return UniqueFd closes the descriptor.
bool write_file(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file) return false;
  while (!bytes.empty()) {
    ssize_t n = ::write(file.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ::close(file.release()) == 0;
}

bool create_folders(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  return !error;
}

}  // namespace oz
