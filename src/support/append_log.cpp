#include "support/append_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/files.h"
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

Result<void> append_log_line(const std::filesystem::path& file, std::string_view line) {
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd) return unexpected(errno_error("open"));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected(errno_error("stat"));
  if (!S_ISREG(st.st_mode)) return unexpected("not a regular file", kNotRegularFile);
  ssize_t written;
  do {
    written = ::write(fd.get(), line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) return unexpected(errno_error("write"));
  if (static_cast<std::size_t>(written) != line.size())
    return unexpected("only part of the line was written");
  return {};
}

}  // namespace oz
