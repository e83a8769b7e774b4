/*
 * Compares a URL with the app origin; a string is parsed first, and one that fails to parse never
 * matches.
 */
#include "support/app_origin.h"

#include "support/url.h"

namespace oz {

bool is_app_origin(const Url& url) {
  return url.scheme == kAppScheme && url.host == kAppHost && !url.port;
}

bool is_app_origin(std::string_view url) {
  auto parsed = parse_url(url);
  return parsed && is_app_origin(*parsed);
}

}  // namespace oz
