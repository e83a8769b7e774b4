// Asking a page before its window closes.
#pragma once

#include <string>

#include "platform/platform.h"

namespace oz {

// Asks the page of the window whether the window may close and waits for the
// answer (true: it may). Worker threads only: the answer arrives as a page
// command on the main thread. A window that is not registered, whose page
// never finished loading or that cannot be asked may close; a reload meanwhile
// keeps it open; a page that does not acknowledge within 3 s lets it close.
bool ask_close(App& app, const std::string& label);

// Sets `close_allowed` on every registered window.
void set_all_windows_flag(App& app, bool allowed);

}  // namespace oz
