// Window and run events: focus, drags and drops, close requests, destroyed
// windows, documents handed over by the system and exit requests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace oz {

class Core;

void on_window_event(Core& core, WindowEvent& event);
void on_run_event(Core& core, RunEvent& event);

// Tells the page whether files are dragged over its window.
void push_drag_state(App& app, const std::string& label, bool inside);
// The body of the thread a drop starts: opens the dropped documents, this
// window first, failures reported.
void open_dropped_paths(Core& core, const std::vector<std::filesystem::path>& paths,
                        const std::string& label);

}  // namespace oz
