/*
 * Unicode case mapping through ICU's UTF-8 case maps, plus byte-level UTF-8 helpers that cut text
 * on scalar boundaries and trim Unicode white space. unicode_lower and unicode_upper share
 * map_case, which repairs the input with utf8_lossy, opens a root-locale map on every call and
 * grows the output buffer until the mapping fits. The trimming functions scan with
 * unicode_space_at, which matches encoded bytes directly without decoding them.
 */
#include "support/unicode.h"

#include <unicode/ucasemap.h>

#include <memory>

#include "support/log.h"
#include "support/text.h"

namespace oz {

namespace {

using Mapping = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_case(std::string_view text, Mapping mapping) {
  const std::string input = utf8_lossy(text);
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: the default mappings, with no language's special rules.
  std::unique_ptr<UCaseMap, void (*)(UCaseMap*)> map(ucasemap_open("", 0, &status), ucasemap_close);
  if (U_FAILURE(status)) fatal("the case mappings cannot be loaded");
  // Full mappings can make text longer, so 16 spare bytes are allowed first. On overflow ICU
  // returns the length it needs, and the loop retries with a buffer of exactly that size.
  std::string out(input.size() + 16, '\0');
  for (;;) {
    // ICU functions do nothing when handed a failure status, so the status is cleared before each
    // attempt.
    status = U_ZERO_ERROR;
    int32_t length = mapping(map.get(), out.data(), static_cast<int32_t>(out.size()), input.data(),
                             static_cast<int32_t>(input.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status)) fatal("a text could not be case-mapped");
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
}

}  // namespace

std::string unicode_lower(std::string_view text) { return map_case(text, ucasemap_utf8ToLower); }
std::string unicode_upper(std::string_view text) { return map_case(text, ucasemap_utf8ToUpper); }

std::string_view first_scalars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
    // Steps past one lead byte and then past any continuation bytes (10xxxxxx) after it. For "aé"
    // with count 1 this stops before the é and returns "a".
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return text.substr(0, at);
}

std::string_view first_bytes_whole(std::string_view text, std::size_t bytes) {
  // Beyond this point the cut is moved back onto a lead byte so no sequence is split. Cutting "é"
  // (C3 A9) at 1 byte finds that A9 is a continuation byte and returns the empty view.
  if (bytes >= text.size()) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return text.substr(0, bytes);
}

std::size_t unicode_space_at(std::string_view s, std::size_t at) {
  auto byte = [&](std::size_t k) -> int {
    // A position past the end reads as -1, so a sequence cut off by the end never matches.
    return at + k < s.size() ? static_cast<unsigned char>(s[at + k]) : -1;
  };
  const int lead = byte(0);
  if ((lead >= 0x09 && lead <= 0x0D) || lead == 0x20) return 1;
  if (lead == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (lead == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;    // U+1680
  if (lead == 0xE2 && byte(1) == 0x80) {                               // U+2000..U+202F
    const int last = byte(2);
    if ((last >= 0x80 && last <= 0x8A) || last == 0xA8 || last == 0xA9 || last == 0xAF) return 3;
  }
  if (lead == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
  if (lead == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view trim_unicode_space_start(std::string_view text) {
  while (std::size_t space = unicode_space_at(text, 0)) text.remove_prefix(space);
  return text;
}

std::string_view trim_unicode_space(std::string_view text) {
  text = trim_unicode_space_start(text);
  // A white-space character never starts inside another, so the last one
  // that starts within three bytes of the end and reaches it is whole.
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
      // The match must end exactly at the end of the text. For text ending in E3 80 80 (U+3000),
      // lengths 1 and 2 start on continuation bytes and give 0, and length 3 gives 3, so three
      // bytes are removed.
      if (unicode_space_at(text, text.size() - length) == length) {
        text.remove_suffix(length);
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

}  // namespace oz
