// login.json: the sign-in configuration.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oz {

using Json = nlohmann::json;

// The sign-in configuration, fixed for the process.
struct AuthConfig {
  std::string issuer;  // without trailing "/"
  std::string client_id;
  std::vector<std::string> providers;  // not empty; known providers in their order
  // allowHttpForTest with an issuer on 127.0.0.1: plain http may reach it.
  bool allow_loopback_http = false;
};

// The known providers, in their order.
std::vector<std::string> default_providers();
// The known providers that a "providers" array names as text, in the known order.
std::vector<std::string> filter_known_providers(const Json& configured);

// Turns the text of login.json into the configuration; nullopt (sign-in off)
// when it breaks any rule. A missing or unreadable file gives no text and
// leaves sign-in off as well.
std::optional<AuthConfig> parse_login_settings(std::string_view text);

}  // namespace oz
