// The one format of the program's own lines on standard error:
// "ostrel-zorada: <text>", and "ostrel-zorada: fatal: <text>" before it ends.
#pragma once

#include <string_view>

namespace oz {

inline constexpr std::string_view kProgramName = "ostrel-zorada";

void log_line(std::string_view text);
// Writes the line and ends the process at once (abort).
[[noreturn]] void fatal(std::string_view what);

}  // namespace oz
