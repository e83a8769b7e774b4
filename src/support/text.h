// Small text and byte helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oz {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);
// Decodes UTF-8, replacing each maximal invalid subpart with U+FFFD (the
// WHATWG decoder's rule).
std::string utf8_lossy(std::string_view bytes);

// URL-safe Base64 ("-" and "_") without "=" padding. Decoding is strict: a character outside
// the alphabet (including "="), a length that leaves a lone character, or non-zero bits left over
// in the last character give nullopt, so each byte string has exactly one text.
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

std::string hex_lower(const std::uint8_t* data, std::size_t size);
inline std::string hex_lower(std::string_view bytes) {
  return hex_lower(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::string ascii_lower(std::string_view text);
// `text` with every `from` replaced by `to`, left to right.
std::string replace_all(std::string text, std::string_view from, std::string_view to);
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace oz
