#include "support/append_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/unique_fd.h"

namespace oz {

std::string escape_log_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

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

Result<void> append_log_line(const std::filesystem::path& file, std::string_view line) {
  auto opened = open_append_log(file);
  OZ_RETURN_IF_FAILED(opened);
  ssize_t written;
  do {
    written = ::write(opened->fd.get(), line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) return unexpected(errno_error("write"));
  if (static_cast<std::size_t>(written) != line.size())
    return unexpected("only part of the line was written");
  return {};
}

}  // namespace oz
