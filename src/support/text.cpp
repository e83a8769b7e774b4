/*
 * Byte-level helpers for UTF-8 checking and repair, unpadded URL-safe Base64, lowercase hex and
 * ASCII-only case handling. is_valid_utf8 and utf8_lossy both walk the input with utf8_step, which
 * reports how many bytes the next sequence or ill-formed piece covers, so validation and repair
 * split bytes the same way. base64url_value is the inverse of the kBase64Url alphabet that the
 * encoder indexes.
 */
#include "support/text.h"

namespace oz {

namespace {

struct Utf8Step {
  std::size_t size;  // bytes of the sequence, or of the maximal ill-formed subpart
  bool ok;
};

// Reads the sequence at `at` by the well-formed byte ranges of Unicode table 3-7. An ill-formed
// sequence ends just before the first byte that cannot continue it, which is how decoders that
// replace "each maximal subpart" split it.
Utf8Step utf8_step(std::string_view bytes, std::size_t at) {
  auto lead = static_cast<std::uint8_t>(bytes[at]);
  if (lead < 0x80) return {1, true};
  std::size_t need;
  std::uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;   // no overlongs
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;   // no overlongs
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    // C0, C1, F5 to FF and stray continuation bytes are each one ill-formed byte on their own.
    return {1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end is one ill-formed piece: E2 82 at the end gives {2, false},
    // which becomes a single U+FFFD in utf8_lossy.
    if (at + k >= bytes.size()) return {k, false};
    auto next = static_cast<std::uint8_t>(bytes[at + k]);
    if (next < low || next > high) return {k, false};
    // Only the first continuation byte has a narrowed range, and later ones take the full 80 to
    // BF. So E0 80 fails at k = 1 with size 1, and the 80 is then read as its own ill-formed byte,
    // giving two U+FFFD.
    low = 0x80;
    high = 0xBF;
  }
  return {need + 1, true};
}

constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    Utf8Step step = utf8_step(bytes, at);
    if (!step.ok) return false;
    at += step.size;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    Utf8Step step = utf8_step(bytes, at);
    if (step.ok) {
      out.append(bytes.substr(at, step.size));
    } else {
      // Each ill-formed piece gets one replacement, however many bytes it covers.
      out.append("\xEF\xBF\xBD");
    }
    at += step.size;
  }
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  // Reserves four characters for every three bytes, rounded up. Four input bytes reserve 6, and
  // the output is exactly 6: four characters for the whole group and two for the lone byte.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t at = 0;
  auto byte = [&](std::size_t i) -> std::uint32_t { return static_cast<std::uint8_t>(bytes[i]); };
  for (; at + 3 <= bytes.size(); at += 3) {
    std::uint32_t group = byte(at) << 16 | byte(at + 1) << 8 | byte(at + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kBase64Url[(group >> shift) & 63]);
  }
  std::size_t rest = bytes.size() - at;
  if (rest > 0) {
    // A tail of one byte gives two characters and a tail of two bytes gives three. For "M" (0x4D)
    // the group is 0x4D0000, which gives indexes 19 and 16, so the output is "TQ".
    std::uint32_t group = byte(at) << 16 | (rest == 2 ? byte(at + 1) << 8 : 0);
    out.push_back(kBase64Url[group >> 18]);
    out.push_back(kBase64Url[(group >> 12) & 63]);
    if (rest == 2) out.push_back(kBase64Url[(group >> 6) & 63]);
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // A last group of one character cannot hold a whole byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int held = 0;
  // Each character adds six bits, and a byte is written from the top of the held bits once eight
  // are held. For "TR" the second character leaves bits 1233 with held 4, so byte 77 is written.
  // But 1233 & 15 is 1, so the leftover check fails, while "TQ" decodes to "M".
  for (char c : text) {
    int value = base64url_value(c);
    if (value < 0) return std::nullopt;
    // Only the low 24 bits are kept. held is 6, 4, 2 and then 0 after the characters of a
    // four-character group, so at most 14 bits are ever live and no unread bits are lost.
    bits = (bits << 6 | static_cast<std::uint32_t>(value)) & 0xFFFFFF;
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  // Leftover bits must be zero: otherwise two texts would decode to the same bytes.
  if ((bits & ((1u << held) - 1)) != 0) return std::nullopt;
  return out;
}

std::string hex_lower(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // The high nibble comes first, so the byte 0xA5 becomes "a5".
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 15];
  }
  return out;
}

// Only A to Z change. Bytes of 0x80 and above are left as they are, so UTF-8 multibyte sequences
// pass through intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes just past the inserted `to`, so replaced text is never matched again:
  // replacing "a" with "aa" in "aa" gives "aaaa".
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace oz
