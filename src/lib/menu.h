// The application menu: four submenus of standard items with Korean labels,
// and the two items of the shell's own, "새 기능 보기" and the version.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace oz {

class Core;

// Builds and installs the application menu; the first item that cannot be
// made fails it.
Result<void> install_app_menu(Core& core);
// The menu, as `install_app_menu` installs it.
std::vector<MenuItem> app_menu(Core& core);
// "새 기능 보기": the full list of what is new, pushed to the target window.
MenuItem whats_new_menu_item(App& app);
// The menu-event handler: "whatsnew" pushes {"all": true} to the target window.
void on_menu_event(Core& core, const std::string& item_id);

}  // namespace oz
