// URLs parsed by the rules browsers follow (the WHATWG URL standard), as far
// as the shell needs them: origin checks, query strings and forms.
//
// One departure: there are no IDNA tables here, so a domain of a special
// scheme that holds non-ASCII letters (also when percent-encoded) is a parse
// failure. ASCII domains are lower-cased; labels already in "xn--" form are
// kept as written, not checked. Opaque hosts of other schemes keep their
// bytes and case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oz {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;      // serialized: lower-cased domain, IPv4 dotted, "[v6]"
  std::optional<std::uint16_t> port;    // absent when not given or the scheme's default
  bool opaque_path = false;             // "mailto:x", "blob:...", "about:blank"
  std::string path;                     // serialized, percent-encoded
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool special() const;
  std::string href() const;
  // "scheme://host[:port]" for http, https, ws, wss and ftp; for blob, the
  // origin of the inner http or https URL. Everything else is opaque: "null",
  // which must never count as equal to another "null".
  std::string origin() const;
  // The path split at "/" (a hierarchical path only), still percent-encoded.
  std::vector<std::string> path_segments() const;
};

// Parses `input` on its own, or against `base` when it is relative. Invalid
// UTF-8 in the input reads as U+FFFD.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);
std::optional<std::uint16_t> default_port(std::string_view scheme);

// "%" and two hex digits become that byte; any other "%" stays as it is.
std::string percent_decode(std::string_view text);
// application/x-www-form-urlencoded: blanks as "+", everything but ASCII
// letters, digits and "*-._" percent-encoded; decoding splits at "&", skips
// empty pieces, and reads invalid UTF-8 as U+FFFD.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);
std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view text);

}  // namespace oz
