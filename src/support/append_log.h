// Appending to the program's own log files: one line in one write, to a file
// that is checked to be a regular one, with outside texts escaped so that no
// text can end a line or forge another.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.h"

namespace oz {

// `text` with every byte below 0x20 and 0x7F written as "\xHH" (two
// upper-case hex digits) and every backslash as "\\"; other bytes unchanged.
std::string escape_log_text(std::string_view text);

// Appends `line` to the file with a single write. The file is opened for
// appending without waiting (a FIFO never blocks the caller) and created when
// missing (0666 before the umask); the opened file must be a regular file. A
// line that cannot be written whole is an error.
Result<void> append_log_line(const std::filesystem::path& file, std::string_view line);

}  // namespace oz
