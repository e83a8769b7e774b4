#include "auth/auth_state.h"

namespace oz {

// Sign-in is not built yet: no provider is configured.
std::optional<LoginSettings> parse_login_settings(std::string_view) { return std::nullopt; }

}  // namespace oz
