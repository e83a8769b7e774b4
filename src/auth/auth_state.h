// Sign-in state shared by the sign-in command and its worker.
#pragma once

#include <optional>
#include <string_view>

namespace oz {

// The sign-in settings of login.json.
struct LoginSettings {};

// Turns the text of login.json into settings; nullopt when it is not usable.
std::optional<LoginSettings> parse_login_settings(std::string_view text);

struct AuthState {
  std::optional<LoginSettings> config;  // fixed for the process
};

}  // namespace oz
