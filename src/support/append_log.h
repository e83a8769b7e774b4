// The program's own log files: appended to from threads that must never wait,
// the main thread among them, one line in one write, to a file that is checked
// to be a regular one, with outside texts escaped so that no text can end a
// line or forge another.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/files.h"
#include "support/result.h"

namespace oz {

// `text` with every byte below 0x20 and 0x7F written as "\xHH" (two
// upper-case hex digits) and every backslash as "\\"; other bytes unchanged.
std::string escape_log_text(std::string_view text);

// Opens `path` for appending without waiting for anything, creating it when
// missing (0666 before the umask) and following links. Only a regular file is
// accepted: anything else in its place (a FIFO, read or not, a device, a
// socket, a folder) gives kNotRegularFile. The size is the opened file's.
Result<OpenedFile> open_append_log(const std::filesystem::path& path);

// Appends `line` to the file opened as above, with a single write; a line
// that cannot be written whole is an error.
Result<void> append_log_line(const std::filesystem::path& file, std::string_view line);

}  // namespace oz
