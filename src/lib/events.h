// Window, run and menu events, and the application menu.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace oz {

void on_window_event(App& app, WindowEvent& event);
void on_run_event(App& app, RunEvent& event);
void on_menu_event(App& app, const std::string& item_id);
// Builds and installs the application menu.
Result<void> install_app_menu(App& app);
// The menu, as `install_app_menu` installs it.
std::vector<MenuItem> app_menu(App& app);
// "새 기능 보기": the full list of what is new, pushed to the target window.
MenuItem whats_new_menu_item(App& app);

// Tells the page whether files are dragged over its window.
void push_drag_state(App& app, const std::string& label, bool inside);
// The body of the thread a drop starts: opens the dropped documents, this
// window first, failures reported.
void open_dropped_paths(App& app, const std::vector<std::filesystem::path>& paths,
                        const std::string& label);

}  // namespace oz
