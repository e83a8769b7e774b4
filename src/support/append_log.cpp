#include "support/append_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/unique_fd.h"

namespace oz {

namespace {

// How many bytes from `at` spell a character that can end a line: one for a
// byte below 0x20 or 0x7F; two for a C1 control (C2 80 to C2 9F); three for
// U+2028 or U+2029 (E2 80 A8, E2 80 A9); else 0. Neither C2 nor E2 continues
// another character, so a match is a character of its own whatever precedes it.
std::size_t line_end_at(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0;
  };
  if (byte(0) < 0x20 || byte(0) == 0x7F) return 1;
  if (byte(0) == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F) return 2;
  if (byte(0) == 0xE2 && byte(1) == 0x80 && (byte(2) == 0xA8 || byte(2) == 0xA9)) return 3;
  return 0;
}

}  // namespace

std::string escape_log_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\\') {
      out += "\\\\";
      ++i;
    } else if (const std::size_t length = line_end_at(text, i)) {
      for (const std::size_t end = i + length; i < end; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
      }
    } else {
      out += text[i++];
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
