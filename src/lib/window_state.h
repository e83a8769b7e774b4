// The window-state saver's file, ".window-state.json" in the data folder: one
// compact JSON object from window label to that window's state.
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace oz {

class Core;

inline constexpr std::string_view kWindowStateFile = ".window-state.json";

// The states a text holds. Anything that could not make a visible window on a
// screen is dropped: a label whose size is missing or out of range, a
// position out of range (the window then goes where it would without one);
// a hidden window is shown. A text that is not a JSON object holds none.
WindowStates parse_window_states(std::string_view text);
std::string window_states_text(const WindowStates& states);

// Reads and writes the file in the application's data folder.
WindowStateStore window_state_store(Core& core);

}  // namespace oz
