// The messages of the page-command channel between the web-process extension
// and the UI process, and the sealed memory files that carry their bytes.
// Shared by both sides; plain POSIX only.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "support/fd_io.h"

namespace oz::wire {

// Page to UI: command name, headers as a JSON object text, arguments as JSON
// text ("" with a raw body), raw-body flag, body length. A non-empty raw body
// travels as the one descriptor of the message's fd list.
inline constexpr char kInvoke[] = "ostrel.invoke";
inline constexpr char kInvokeType[] = "(sssbt)";

// UI to page, the reply: kind, text (JSON text or rejection text), byte length.
// Non-empty bytes travel as the one descriptor of the reply's fd list.
inline constexpr char kReply[] = "ostrel.reply";
inline constexpr char kReplyType[] = "(sst)";
inline constexpr char kJson[] = "json";
inline constexpr char kBytes[] = "bytes";
inline constexpr char kError[] = "error";

// The peer may only read: the size and the content are fixed once sealed, so
// a mapping of it can neither fault nor change under the reader.
inline constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

// A new memory file holding `size` bytes, sealed; -1 with errno on failure.
inline int sealed_memfd(const char* name, const void* data, std::size_t size) {
  int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  if (auto written = pwrite_all(fd, data, size, 0); !written) {
    close(fd);
    errno = written.error().code != 0 ? written.error().code : EIO;
    return -1;
  }
  if (fcntl(fd, F_ADD_SEALS, kSeals) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// Whether `fd` is a memory file that is sealed against shrinking and writing.
inline bool is_sealed(int fd) {
  int seals = fcntl(fd, F_GET_SEALS);
  return seals >= 0 && (seals & (F_SEAL_SHRINK | F_SEAL_WRITE)) == (F_SEAL_SHRINK | F_SEAL_WRITE);
}


}  // namespace oz::wire
