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

// `text` with every byte that can end a line written as "\xHH" (two
// upper-case hex digits): those below 0x20, 0x7F, and the UTF-8 bytes of the
// C1 controls (U+0080 to U+009F, NEL among them) and of U+2028 and U+2029,
// which Unicode-aware readers take for line ends. Every backslash is written
// as "\\"; other bytes, invalid UTF-8 among them, stay as they are.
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
