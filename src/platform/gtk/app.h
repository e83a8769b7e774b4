// The records of the WebKitGTK backend, shared by its source files only.
// Everything here is touched on the main thread unless its comment says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/gtk/gobject_ptr.h"
#include "platform/platform.h"

namespace oz {

struct App;

struct Window {
  App* app = nullptr;
  std::string label;
  GtkWindow* window = nullptr;  // a GtkApplicationWindow: the menu bar above the web view
  WebKitWebView* view = nullptr;
  WindowSpec spec;  // its handlers
  // Files dragged over the window: whether they are inside, the paths they
  // carry, and a leave that waits to see whether a drop follows.
  bool drag_inside = false;
  std::vector<std::filesystem::path> drag_paths;
  guint pending_leave = 0;
  // Size and position while neither maximized nor in full screen.
  WindowState state;
};

struct App {
  AppBuilder builder;
  std::thread::id main_thread;
  std::vector<std::string> args;
  // The program as it was started; after an update it names the new program.
  std::filesystem::path exe_path;
  std::filesystem::path exe_dir;
  RunEventHandler on_run_event;

  GtkApplication* application = nullptr;  // the menu bar, its actions and their shortcuts
  WebKitWebContext* web_context = nullptr;
  std::map<std::string, std::unique_ptr<Window>> windows;
  bool exiting = false;

  WindowStates saved_states;  // the window-state file's content
  // The print settings and page setup every print dialog starts from; each
  // confirmed dialog leaves its choices here for the next one.
  GObjectPtr<GtkPrintSettings> print_settings;
  GObjectPtr<GtkPageSetup> page_setup;
};

bool on_main_thread(const App& app);
// Runs `fn` at once on the main thread, or posts it there from any other thread.
void run_or_post(App& app, std::function<void()> fn);
// The window with that label, or nullptr (main thread).
Window* window_for(App& app, const std::string& label);
// The window that holds a web view, or nullptr (main thread).
Window* window_of_view(WebKitWebView* view);
// Raises an exit request; leaves the process unless it is held back (main thread).
void request_exit(App& app, std::optional<int> code);

// Hands a window event to the registered handler.
void raise(Window& window, WindowEvent& event);
void raise(Window& window, WindowEvent::Kind kind, std::vector<std::filesystem::path> paths = {});

// Scheme, downloads, commands, drops, single instance, window state.
void register_app_scheme(App& app);
void connect_downloads(App& app);
void connect_commands(App& app, Window& window);
void connect_drops(Window& window);
void disconnect_drops(Window& window);
// Succeeds when this process goes on as the one instance. A later launch
// hands its arguments over and ends here with exit code 0.
Result<void> guard_single_instance(App& app);
void load_window_states(App& app);
// Applies the saved state of the window's label before it is shown.
void restore_window_state(App& app, Window& window);
void track_window_state(Window& window);
void remember_window_state(App& app, Window& window);
void save_window_states(App& app);
// The application's actions: the standard menu items and closing the active
// window, with the platform's shortcuts. Once, after the application registered.
void add_app_actions(App& app);
// The window's keys go to its page first; a key the page leaves alone may be a
// shortcut of the application.
void connect_shortcuts(Window& window);

}  // namespace oz
