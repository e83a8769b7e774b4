// Printing a window's page with the print dialog.
#pragma once

#include "lib/commands.h"

namespace oz {

// shell_print: prints the calling window and answers {"ok", "reason"} once the
// dialog closed and printing finished: "reason" is "" when printed, else "cancelled".
CommandWork prepare_print(Core& core, const CommandRequest& request, ArgReader& args);

}  // namespace oz
