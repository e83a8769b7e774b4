// The application menu
#pragma once

#include <string>
#include <vector>

#include "support/result.h"

namespace oz {

struct App;  // the running application, defined by the backend

// A standard item does the platform's own work and brings the platform's
// keyboard shortcut; `none` is an item of the shell's own.
enum class MenuRole {
  none,
  about,
  hide,
  hide_others,
  show_all,
  quit,  // raises an exit request without a code
  undo,
  redo,
  cut,
  copy,
  paste,
  select_all,
  fullscreen,
};

struct MenuItem {
  std::string id;  // reported to the menu-event handler; empty for a submenu
  std::string label;
  bool enabled = true;
  bool separator = false;
  std::vector<MenuItem> submenu;
  MenuRole role = MenuRole::none;
};

// Builds the native menu from the items and installs it as the application's
// menu, in place of the one installed before. Nothing is installed when an
// item cannot be made.
Result<void> install_menu(App&, const std::vector<MenuItem>& menu);

}  // namespace oz
