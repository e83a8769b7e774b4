// Sign-in as the application composes it: the state every run of the page
// command `shell_auth` shares (ops "session", "start" and "logout"), the
// command, and the setup step that reads the sign-in settings.
#pragma once

#include <memory>
#include <vector>

#include "auth/auth_state.h"
#include "lib/commands.h"

namespace oz {

// The setup step: the sign-in configuration from login.json; sign-in stays
// off without a valid one.
void load_sign_in_settings(Core& core, AuthState& state);

// shell_auth, holding the state.
std::vector<Command> auth_commands(std::shared_ptr<AuthState> state);

// Reads the arguments "op" (text) and "provider" (optional text) and returns
// the work, which runs the op on the blocking pool and answers its result;
// after "start" the calling window is restored and focused.
CommandWork prepare_shell_auth(Core& core, std::shared_ptr<AuthState> state,
                               const CommandRequest& request, ArgReader& args);

}  // namespace oz
