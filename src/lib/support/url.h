// URLs parsed by the rules browsers follow (the WHATWG URL standard), as far
// as the shell needs them: origin checks, query strings and forms.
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
  std::optional<std::string> host;  // serialized: lower-cased domain, IPv4 dotted, "[v6]"
  std::optional<std::uint16_t> port;  // absent when not given or the scheme's default
  bool opaque_path = false;         // "mailto:x", "blob:...", "about:blank"
  std::string path;                 // serialized, percent-encoded
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool special() const;
  std::string href() const;
  // "scheme://host[:port]" for tuple origins, "null" for opaque ones.
  std::string origin() const;
  // The path split at "/" (a hierarchical path only), still percent-encoded.
  std::vector<std::string> path_segments() const;
};

std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);
std::optional<std::uint16_t> default_port(std::string_view scheme);

// "%" and two hex digits become that byte; any other "%" stays as it is.
std::string percent_decode(std::string_view text);
// application/x-www-form-urlencoded
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);
std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view text);

}  // namespace oz
