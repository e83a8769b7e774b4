/*
 * Reads and replaces files while guarding against races on their names. Opening checks the file by
 * name, opens it without blocking, then checks the opened descriptor again; read_small_file builds
 * on that open to read a bounded file whole. Replacement writes a temporary file in the target's
 * folder, syncs it, names it, renames it over the target and syncs the folder. Each failure before
 * the rename removes the temporary file. Two atomics, set only through the testing hook, force a
 * named temporary and run a callback halfway through the write.
 */
#include "support/files.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "support/crypto.h"
#include "support/fd_io.h"
#include "support/text.h"
#include "support/unicode.h"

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
  // Non-blocking, so a name swapped for a FIFO after the stat cannot hang the open; the fstat
  // below then refuses it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return unexpected(errno_error("open"));
  // What is read is what the open file is, whatever the name meanwhile became.
  if (::fstat(fd.get(), &info) != 0) return unexpected(errno_error("stat"));
  auto size = regular_size(info, limit);
  OZ_RETURN_IF_FAILED(size);
  return OpenedFile{std::move(fd), *size};
}

Result<std::filesystem::path> path_of_open_file(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink neither terminates nor reports a cut, so a result that fills the buffer doubles it
  // and retries: a 300-byte path fills 256 bytes, then fits in 512.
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
  // A target that is not absolute, such as the pseudo-names /proc gives pipes and sockets, fails
  // here, as does a name that now leads to another device or inode.
  if (target.empty() || target.front() != '/' || ::fstat(fd, &opened) != 0 ||
      ::stat(target.c_str(), &named) != 0 || opened.st_dev != named.st_dev ||
      opened.st_ino != named.st_ino) {
    return unexpected("the open file has no name", ENOENT);
  }
  return std::filesystem::path(std::move(target));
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
    // Reachable only when the file grew after the fstat, since the first room is its size plus
    // one.
    if (have > limit) return unexpected("too large", kFileTooLarge);
    // Unfilled room ends the loop; a full buffer may hide more, so the room grows up to limit + 1.
    // A 10-byte file gets 11 bytes of room and stops after 10.
    if (have < bytes.size()) break;
    bytes.resize(std::min(bytes.size() * 2, limit + 1));
  }
  bytes.resize(have);
  return bytes;
}

mode_t process_umask() {
  // Read from /proc because umask() can learn the mask only by setting it; taken once, with 022
  // when the line is missing.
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

namespace {

// "." + name + "." + 8 hex digits + ".tmp"
constexpr std::size_t kTemporaryNameExtra = 14;

std::atomic<bool> named_temporaries{false};
std::atomic<void (*)()> mid_write_hook{nullptr};

std::string temporary_name(const std::filesystem::path& target) {
  std::string name = utf8_lossy(target.filename().string());
  if (name.empty()) name = "document";
  // With NAME_MAX at 255, at most 241 bytes of the name remain, cut on a character boundary.
  return "." + std::string(first_bytes_whole(name, NAME_MAX - kTemporaryNameExtra)) + "." +
         random_hex(4) + ".tmp";
}

void on_file_size_limit(int) {}

}  // namespace

void set_atomic_write_hooks_for_testing(AtomicWriteHooks hooks) {
  named_temporaries = hooks.named;
  mid_write_hook = hooks.mid_write;
}

Result<void> write_file_atomically(const std::filesystem::path& target, const void* data,
                                   std::size_t size) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  const std::string target_name = target.filename().string();
  const std::string temporary = temporary_name(target);
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return unexpected(errno_error("open the folder"));

  bool named = named_temporaries;
  UniqueFd file;
  if (!named) {
    // O_TMPFILE makes a file with no name, which vanishes if the process dies before it is linked.
    file.reset(::openat(dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    named = !file && (errno == EOPNOTSUPP || errno == EISDIR);  // no unnamed files here
  }
  if (named) {
    // O_EXCL and O_NOFOLLOW refuse any existing entry or link under the random name.
    file.reset(::openat(dir.get(), temporary.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  }
  if (!file) return unexpected(errno_error("create the temporary file"));
  // An unnamed file disappears on close; a named one must also be unlinked.
  auto fail = [&](Error error) -> Result<void> {
    file.reset();
    if (named) ::unlinkat(dir.get(), temporary.c_str(), 0);
    return unexpected(std::move(error));
  };

  const auto* bytes = static_cast<const char*>(data);
  const std::size_t half = size / 2;
  auto written = write_all(file.get(), bytes, half);
  if (written) {
    if (auto hook = mid_write_hook.load()) hook();
    written = write_all(file.get(), bytes + half, size - half);
  }
  if (!written) return fail(written.error());
  struct stat info {};
  // The target's mode bits, setuid, setgid and sticky included, carry over; a new target gets 0666
  // less the umask, 0644 under 022.
  const mode_t mode = ::fstatat(dir.get(), target_name.c_str(), &info, 0) == 0
                          ? info.st_mode & 07777
                          : 0666 & ~process_umask();
  ::fchmod(file.get(), mode);  // a file that keeps 0600 is still the user's own
  // Data reaches the disk before any name points at it, so a crash after the rename cannot leave
  // an empty target.
  if (::fsync(file.get()) != 0) return fail(errno_error("sync"));
  if (!named) {
    // Linking the descriptor's /proc entry with AT_SYMLINK_FOLLOW gives the unnamed file its name.
    const std::string unnamed = "/proc/self/fd/" + std::to_string(file.get());
    if (::linkat(AT_FDCWD, unnamed.c_str(), dir.get(), temporary.c_str(), AT_SYMLINK_FOLLOW) != 0)
      return fail(errno_error("link the temporary file"));
    named = true;
  }
  if (::close(file.release()) != 0) return fail(errno_error("close"));
  if (::renameat(dir.get(), temporary.c_str(), dir.get(), target_name.c_str()) != 0)
    return fail(errno_error("rename"));
  // After the rename the temporary name is gone, so there is nothing to undo; this sync makes the
  // rename durable.
  if (::fsync(dir.get()) != 0) return unexpected(errno_error("sync the folder"));
  return {};
}

void survive_file_size_limit() {
  struct sigaction action {};
  action.sa_handler = on_file_size_limit;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGXFSZ, &action, nullptr);
}

bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  // True when every component of folder matches the start of path, so /a/bc is not within /a/b.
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
