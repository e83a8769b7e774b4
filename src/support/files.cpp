#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "support/crypto.h"
#include "support/fd_io.h"
#include "support/log.h"
#include "support/text.h"

namespace oz {

Result<OpenedFile> open_regular_file(const std::filesystem::path& path, std::uint64_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return unexpected(errno_error("open"));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return unexpected(errno_error("stat"));
  if (!S_ISREG(info.st_mode)) return unexpected("not a regular file", kNotRegularFile);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > limit) return unexpected("too large", kFileTooLarge);
  return OpenedFile{std::move(fd), size};
}

Result<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
  auto file = open_regular_file(path, limit);
  OZ_RETURN_IF_FAILED(file);
  // Room for one byte more than the file holds tells a file that grew.
  std::string bytes(static_cast<std::size_t>(file->size) + 1, '\0');
  std::size_t have = 0;
  for (;;) {
    auto got = read_up_to(file->fd.get(), bytes.data() + have, bytes.size() - have);
    OZ_RETURN_IF_FAILED(got);
    have += *got;
    if (have > limit) return unexpected("too large", kFileTooLarge);
    if (have < bytes.size()) break;
    bytes.resize(std::min(bytes.size() * 2, limit + 1));
  }
  bytes.resize(have);
  return bytes;
}

mode_t process_umask() {
  static const mode_t mask = [] {
    mode_t found = 022;
    if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
      char line[256];
      unsigned value = 0;
      while (std::fgets(line, sizeof line, status)) {
        if (std::sscanf(line, "Umask: %o", &value) == 1) {
          found = static_cast<mode_t>(value);
          break;
        }
      }
      std::fclose(status);
    }
    return found;
  }();
  return mask;
}

Result<void> write_file_atomically(const std::filesystem::path& target, const void* data,
                                   std::size_t size) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::string name = utf8_lossy(target.filename().string());
  if (name.empty()) name = "document";
  const std::filesystem::path temporary = folder / ("." + name + "." + random_hex(4) + ".tmp");

  UniqueFd file(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file) return unexpected(errno_error("create the temporary file"));
  auto fail = [&](Error error) -> Result<void> {
    file.reset();
    ::unlink(temporary.c_str());
    return unexpected(std::move(error));
  };

  if (auto written = write_all(file.get(), data, size); !written) return fail(written.error());
  if (::fsync(file.get()) != 0) return fail(errno_error("sync"));
  struct stat info {};
  const mode_t mode =
      ::stat(target.c_str(), &info) == 0 ? info.st_mode & 07777 : 0666 & ~process_umask();
  ::fchmod(file.get(), mode);  // a file that keeps 0600 is still the user's own
  if (::close(file.release()) != 0) return fail(errno_error("close"));
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(errno_error("rename"));

  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.get()) != 0) return unexpected(errno_error("sync the folder"));
  return {};
}

bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first ==
         folder.end();
}

Result<void> create_folders(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return unexpected("create " + path.string(), error.value());
  return {};
}

void write_setting_file(const std::filesystem::path& file, std::string_view text) {
  auto written = create_folders(file.parent_path());
  if (written) written = write_file_atomically(file, text);
  if (!written)
    log_line(file.filename().string() + " was not written: " + written.error().message());
}

}  // namespace oz
