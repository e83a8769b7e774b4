#include "support/json_text.h"

#include <algorithm>

namespace oz {

std::string json_text(const Json& value) {
  // Keys come out in std::map order, which compares as unsigned bytes.
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  // U+2028 and U+2029 end a line in older script engines; they can only occur inside strings,
  // so escaping their bytes keeps the JSON meaning intact.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
        (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out.append(text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

namespace {

// The deepest nesting of arrays and objects in a JSON text, counted outside strings.
std::size_t nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

std::optional<Json> parse_json(std::string_view text) {
  // The reader takes a NUL byte for the end of input and would accept "1\0garbage". A NUL is
  // never valid in JSON text (not even inside a string), so it fails here.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // The reader skips a byte-order mark, which JSON text must not begin with.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // Values are copied and written recursively: a deep one would exhaust the stack.
  if (nesting_depth(text) > kJsonDepthLimit) return std::nullopt;
  try {
    Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

std::optional<std::uint64_t> json_u64(const Json& value) {
  // Integers too large for 64 bits are parsed as floats, so rejecting floats rejects them too.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::int64_t> json_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::string text_member(const Json& value, std::string_view key) {
  return string_member(value, key).value_or(std::string());
}

std::optional<std::int64_t> integer_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto found = value.find(key);
  if (found == value.end()) return std::nullopt;
  return json_i64(*found);
}

std::optional<std::string> string_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto found = value.find(key);
  if (found == value.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace oz
