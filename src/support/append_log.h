// Log files that are appended to from threads that must never wait, the main
// thread among them.
#pragma once

#include <filesystem>

#include "support/files.h"
#include "support/result.h"

namespace oz {

// Opens `path` for appending without waiting for anything, creating it when
// missing (0666 before the umask) and following links. Only a regular file is
// accepted: anything else in its place (a FIFO, read or not, a device, a
// socket, a folder) gives kNotRegularFile. The size is the opened file's.
Result<OpenedFile> open_append_log(const std::filesystem::path& path);

}  // namespace oz
