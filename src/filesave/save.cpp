/*
 * Helpers for saving a page's document: reading a request header's text, taking a file's
 * lower-cased extension, turning a page-sent name into a proposed file name, mapping failed file
 * operations to reason codes and writing a new file durably. The functions share no state.
 * write_new_file creates, writes, syncs and closes in that order, and removes the file when any of
 * these steps fails.
 */
#include "filesave/save.h"

#include <fcntl.h>
#include <unistd.h>

#include "support/fd_io.h"
#include "support/text.h"
#include "support/unicode.h"
#include "support/url.h"

namespace oz {

std::string header_text(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (!ascii_iequals(key, name)) continue;
    for (unsigned char c : value) {
      // One byte outside tab and printable ASCII makes the whole header count as absent; the check
      // runs on the raw text, before percent-decoding.
      if (c != '\t' && (c < 0x20 || c > 0x7E)) return "";
    }
    return utf8_lossy(percent_decode(value));
  }
  return "";
}

std::string lowercase_extension(const std::filesystem::path& path) {
  const std::string name = utf8_lossy(path.filename().string());
  if (name == "." || name == "..") return "";
  const auto dot = name.rfind('.');
  // A dot at position 0 is not an extension mark, so ".profile" gives "" while "a.TXT" gives
  // ".txt".
  if (dot == std::string::npos || dot == 0) return "";
  return "." + unicode_lower(std::string_view(name).substr(dot + 1));
}

std::string_view last_name_part(std::string_view name) {
  const auto cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

std::string io_error_code(const Error& error) {
  switch (error.code) {
    case EEXIST:
      return "EEXIST";
    case EACCES:
    case EPERM:
      return "EACCES";
    case ENOENT:
      return "ENOENT";
    default:
      return "write-failed";
  }
}

Json save_failure(std::string_view reason) { return Json{{"ok", false}, {"reason", reason}}; }

std::string proposed_save_name(std::string_view x_name) {
  std::string name;
  // Only the part after the last separator, cut to 160 scalars: "a/b:c.txt" becomes "b_c.txt".
  for (char c : first_scalars(last_name_part(x_name), 160)) {
    const bool forbidden = static_cast<unsigned char>(c) < 0x20 ||
                           std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos;
    name.push_back(forbidden ? '_' : c);
  }
  return name.empty() || name == "." || name == ".." ? "document" : name;
}

Result<void> write_new_file(const std::filesystem::path& path, const void* data, std::size_t size) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!file) return unexpected(errno_error("create"));
  auto written = write_all(file.get(), data, size);
  // Each step runs only after the earlier ones succeeded. release() hands the descriptor to close,
  // so UniqueFd does not close it a second time.
  if (written && ::fsync(file.get()) != 0) written = unexpected(errno_error("sync"));
  if (written && ::close(file.release()) != 0) written = unexpected(errno_error("close"));
  if (!written) {
    // Closes the descriptor if it is still held, then removes the partly written file.
    file.reset();
    ::unlink(path.c_str());
  }
  return written;
}

}  // namespace oz
