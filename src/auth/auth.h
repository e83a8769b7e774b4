// The page command `shell_auth`: ops "session", "start" and "logout".
#pragma once

#include <functional>

#include "lib/commands.h"
#include "platform/platform.h"

namespace oz {

// Reads the arguments "op" (text) and "provider" (optional text) and returns
// the work, which runs the op on the blocking pool and answers its result;
// after "start" the calling window is restored and focused.
std::function<Answer()> prepare_shell_auth(App& app, const CommandRequest& request,
                                           ArgReader& args);

}  // namespace oz
