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

}  // namespace oz
