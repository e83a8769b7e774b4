#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "support/crypto.h"
#include "support/fd_io.h"
#include "support/text.h"

namespace oz {

namespace {

// A regular file of at most `limit` bytes.
Result<std::uint64_t> regular_size(const struct stat& info, std::uint64_t limit) {
  if (!S_ISREG(info.st_mode)) return unexpected("not a regular file", kNotRegularFile);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > limit) return unexpected("too large", kFileTooLarge);
  return size;
}

}  // namespace

Result<OpenedFile> open_regular_file(const std::filesystem::path& path, std::uint64_t limit) {
  // Looked at before it is opened: opening a FIFO would release a writer that
  // waits on it, and a file too large is refused even when it cannot be read.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return unexpected(errno_error("stat"));
  if (auto looked = regular_size(info, limit); !looked) return unexpected(looked.error());
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return unexpected(errno_error("open"));
  // What is read is what the open file is, whatever the name meanwhile became.
  if (::fstat(fd.get(), &info) != 0) return unexpected(errno_error("stat"));
  auto size = regular_size(info, limit);
  if (!size) return unexpected(size.error());
  return OpenedFile{std::move(fd), *size};
}

Result<std::filesystem::path> path_of_open_file(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length < 0) return unexpected(errno_error("read the open file's path"));
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      break;
    }
    target.resize(target.size() * 2);
  }
  // A file removed meanwhile reads as "<path> (deleted)": that name may be
  // another file or none, so it must still lead to this very file.
  struct stat opened {};
  struct stat named {};
  if (target.empty() || target.front() != '/' || ::fstat(fd, &opened) != 0 ||
      ::stat(target.c_str(), &named) != 0 || opened.st_dev != named.st_dev ||
      opened.st_ino != named.st_ino) {
    return unexpected("the open file has no name", ENOENT);
  }
  return std::filesystem::path(std::move(target));
}

Result<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
  auto file = open_regular_file(path, limit);
  if (!file) return unexpected(file.error());
  // Room for one byte more than the file holds tells a file that grew.
  std::string bytes(static_cast<std::size_t>(file->size) + 1, '\0');
  std::size_t have = 0;
  for (;;) {
    auto got = read_up_to(file->fd.get(), bytes.data() + have, bytes.size() - have);
    if (!got) return unexpected(got.error());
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

}  // namespace oz
