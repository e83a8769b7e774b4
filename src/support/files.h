// Files as the application reads and writes them: small files read whole
// through one bounded, non-blocking open; every replacement written durably
// through a temporary file and a rename.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.h"
#include "support/unique_fd.h"

namespace oz {

// The codes of an open that found something it must not read.
inline constexpr int kNotRegularFile = EINVAL;
inline constexpr int kFileTooLarge = EFBIG;

// Settings and state files are far smaller than this.
inline constexpr std::size_t kSmallFileLimit = 1 << 20;

struct OpenedFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

// Opens a regular file of at most `limit` bytes for reading (kNotRegularFile,
// kFileTooLarge otherwise). The file is looked at first, following links, so
// that nothing else is ever opened (a writer waiting on a FIFO stays waiting);
// it is opened without waiting and the opened file itself is checked again.
Result<OpenedFile> open_regular_file(const std::filesystem::path& path, std::uint64_t limit);

// The path an open file has now, links resolved, taken from the descriptor
// rather than from a second look-up of a name. Fails when no name leads to
// the file any more.
Result<std::filesystem::path> path_of_open_file(int fd);

// The whole file, read through one open: a regular file of at most `limit`
// bytes that does not grow past it while it is read.
Result<std::string> read_small_file(const std::filesystem::path& path,
                                    std::size_t limit = kSmallFileLimit);

// Replaces `target` durably. The bytes go to a new file in the target's folder
// that has no name yet (created 0600 so that nobody else can read it
// meanwhile), which is given the target's permission bits (a new file: 0666
// less the umask) and synced; only then is it linked in under a hidden name
// beside the target (".<name>.<8 random hex digits>.tmp", the name cut at a
// character boundary so that the whole fits in 255 bytes), renamed over the
// target, and the folder is synced. A writer killed before the link leaves
// nothing behind. Where the file system has no unnamed files, the hidden name
// is created at once instead. On failure the target is as it was, the
// temporary file is gone, and the error names the step with its errno. A
// symbolic link at `target` is replaced, never followed.
Result<void> write_file_atomically(const std::filesystem::path& target, const void* data,
                                   std::size_t size);
inline Result<void> write_file_atomically(const std::filesystem::path& target,
                                          std::string_view bytes) {
  return write_file_atomically(target, bytes.data(), bytes.size());
}

// For tests of the replacement: `named` creates the hidden name at once, as
// on a file system without unnamed files; `mid_write`, when set, runs when
// half of the bytes are written.
struct AtomicWriteHooks {
  bool named = false;
  void (*mid_write)() = nullptr;
};
void set_atomic_write_hooks_for_testing(AtomicWriteHooks hooks);

// Lets a write past the process's file-size limit (RLIMIT_FSIZE) fail with
// EFBIG instead of ending the process: SIGXFSZ gets a handler that does
// nothing. A handler, not an ignore: programs this process starts get the
// default back from a handler, but would inherit an ignore.
void survive_file_size_limit();

// Whether `path` lies in `folder`, compared component by component (a
// sibling folder whose name begins with the folder's does not count).
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// Creates the folder and its missing parents (mode 0777 before the umask).
Result<void> create_folders(const std::filesystem::path& path);

// The file-creation mask of the process, read without changing it.
mode_t process_umask();

}  // namespace oz
