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
  std::string out(input.size() + 16, '\0');
  for (;;) {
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
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return text.substr(0, at);
}

}  // namespace oz
