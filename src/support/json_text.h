// JSON as the shell writes and reads it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace oz {

using Json = nlohmann::json;

// Compact JSON with object keys in byte order, always valid UTF-8 (invalid
// sequences in strings become U+FFFD) and safe inside a script: U+2028 and
// U+2029 are written as \u2028 and \u2029.
std::string json_text(const Json& value);

// Deeper nesting than this is refused: no page or file needs it.
inline constexpr std::size_t kJsonDepthLimit = 256;

// Parses a whole text; nullopt when it is not exactly one JSON value, begins
// with a byte-order mark, or nests arrays and objects deeper than kJsonDepthLimit.
std::optional<Json> parse_json(std::string_view text);

// An unsigned 64-bit integer exactly as written: a JSON integer from 0 to
// 2^64-1. Negative numbers, anything written with a fraction or an exponent
// (even 2.0), larger numbers, strings and booleans give nullopt.
std::optional<std::uint64_t> json_u64(const Json& value);

// A signed 64-bit integer exactly as written: a JSON integer from -2^63 to
// 2^63-1 (an unsigned one up to 2^63-1). Anything else gives nullopt.
std::optional<std::int64_t> json_i64(const Json& value);

// The text under `key` when `value` is an object holding a string there.
std::optional<std::string> string_member(const Json& value, std::string_view key);
// The same, or "" when there is none.
std::string text_member(const Json& value, std::string_view key);
// The integer under `key` when `value` is an object holding one there that
// fits a signed 64-bit integer.
std::optional<std::int64_t> integer_member(const Json& value, std::string_view key);

}  // namespace oz
