// Window, run and menu events, and the application menu.
#pragma once

#include <optional>
#include <string>

#include "platform/platform.h"

namespace oz {

// Asks the page of a window whether the window may close and waits for the
// answer (never on the main thread); true when it may.
bool ask_close(App& app, const std::string& label);
// Sets whether every registered window may close without asking its page.
void set_all_windows_flag(App& app, bool allowed);

void on_window_event(App& app, WindowEvent& event);
void on_run_event(App& app, RunEvent& event);
void on_menu_event(App& app, const std::string& item_id);
// Builds and installs the application menu.
Result<void> install_app_menu(App& app);

}  // namespace oz
