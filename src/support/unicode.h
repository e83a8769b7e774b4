// Unicode text rules beyond UTF-8 itself: the default case mappings (full
// mappings, so "ß" upper-cases to "SS") and counting by scalar values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace oz {

// The default lower- and upper-case mappings of a UTF-8 text; invalid UTF-8
// reads as U+FFFD.
std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);

// The first `count` scalar values of a valid UTF-8 text (all of it when shorter).
std::string_view first_scalars(std::string_view text, std::size_t count);
// The longest start of a valid UTF-8 text that holds whole scalar values and
// at most `bytes` bytes.
std::string_view first_bytes_whole(std::string_view text, std::size_t bytes);

// The length in bytes of the Unicode white-space character (White_Space=yes)
// that starts at `at`, or 0.
std::size_t unicode_space_at(std::string_view text, std::size_t at);
// The text without Unicode white space at both ends, or at its start only.
std::string_view trim_unicode_space(std::string_view text);
std::string_view trim_unicode_space_start(std::string_view text);

}  // namespace oz
