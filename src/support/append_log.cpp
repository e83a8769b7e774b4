#include "support/append_log.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace oz {

Result<OpenedFile> open_append_log(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
  // A FIFO without a reader, a device without its driver and a socket answer
  // ENXIO; a folder EISDIR.
  if (!fd && (errno == ENXIO || errno == EISDIR))
    return unexpected(path.string() + " is not a regular file", kNotRegularFile);
  if (!fd) return unexpected(errno_error("open " + path.string()));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return unexpected(errno_error("stat " + path.string()));
  if (!S_ISREG(info.st_mode))
    return unexpected(path.string() + " is not a regular file", kNotRegularFile);
  return OpenedFile{std::move(fd), static_cast<std::uint64_t>(info.st_size)};
}

}  // namespace oz
