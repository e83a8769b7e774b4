/*
 * Formats each diagnostic line with the program name and an optional prefix, writing it as one
 * buffer; fatal writes its line, then aborts.
 */
#include "support/log.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace oz {

namespace {

void write_line(std::string_view prefix, std::string_view text) {
  std::string line;
  line.reserve(kProgramName.size() + prefix.size() + text.size() + 3);
  line.append(kProgramName).append(": ").append(prefix).append(text).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);  // one write: lines of threads never mix
  // Flushed at once, so the line is out before any abort.
  std::fflush(stderr);
}

}  // namespace

void log_line(std::string_view text) { write_line("", text); }

void fatal(std::string_view what) {
  write_line("fatal: ", what);
  std::abort();
}

}  // namespace oz
