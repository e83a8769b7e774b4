// Events from the windowing system
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/result.h"

namespace oz {

struct App;  // the running application, defined by the backend

struct WindowEvent {
  enum class Kind {
    focused,
    unfocused,
    drag_enter,
    drag_over,
    drag_drop,
    drag_leave,
    close_requested,
    destroyed,
    other
  } kind = Kind::other;
  std::string label;
  std::vector<std::filesystem::path> paths;  // drag_drop
  bool prevented = false;                    // close_requested: hold the close back
};

struct RunEvent {
  enum class Kind { opened, exit_requested, other } kind = Kind::other;
  std::vector<std::string> urls;  // opened: file URLs
  std::optional<int> exit_code;   // exit_requested
  bool prevented = false;         // exit_requested: hold the exit back
};

inline void prevent_close(WindowEvent& event) { event.prevented = true; }
inline void prevent_exit(RunEvent& event) { event.prevented = true; }

using WindowEventHandler = std::function<void(App&, WindowEvent&)>;
using RunEventHandler = std::function<void(App&, RunEvent&)>;
using MenuEventHandler = std::function<void(App&, const std::string& item_id)>;
using SecondInstanceHandler =
    std::function<void(App&, std::vector<std::string> args, std::string cwd)>;
using SetupHook = std::function<Result<void>(App&)>;
using ExitHook = std::function<void(App&)>;

// What the window-state saver keeps for one window label (logical pixels).
struct WindowState {
  int width = 0;
  int height = 0;
  std::optional<std::pair<int, int>> position;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
};
using WindowStates = std::map<std::string, WindowState>;

// Where the window-state saver keeps its states: read once when the
// application is built, written whole when a window closes and at exit.
struct WindowStateStore {
  std::function<WindowStates(App&)> load;
  std::function<void(App&, const WindowStates&)> save;
};

}  // namespace oz
