// Window, run and menu events, and the application menu.
#pragma once

#include <optional>
#include <string>

#include "platform/platform.h"

namespace oz {

void on_window_event(App& app, WindowEvent& event);
void on_run_event(App& app, RunEvent& event);
void on_menu_event(App& app, const std::string& item_id);
// Builds and installs the application menu.
Result<void> install_app_menu(App& app);

}  // namespace oz
