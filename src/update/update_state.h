// The update state the page sees, published to the update target window, and
// the page's update command.
#pragma once

#include <functional>
#include <string>

#include "lib/commands.h"
#include "platform/platform.h"

namespace oz {

class Core;

// Remembers the state and pushes it to the update target when its page has
// loaded; false when no document window exists (nothing is remembered).
bool publish_update_state(Core& core, Json state);

// The page command "shell_update_action" {action}: reads the argument and
// returns the work, which answers null.
CommandWork shell_update_action(Core& core, const CommandRequest& request, ArgReader& args);

// Tells a window's page that this installation does not update itself.
void push_update_disabled_error(App& app, const std::string& label);

}  // namespace oz
