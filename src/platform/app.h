// Building and running
#pragma once

#include <cstdint>
#include <string>

#include "platform/commands.h"
#include "platform/events.h"
#include "platform/scheme.h"

namespace oz {

// Who the application is: it names the data, log and cache folders and the
// single-instance rendezvous, and gives every window its icon.
struct AppIdentity {
  std::string identifier;
  std::string product_name;
  std::string icon_rgba;  // red green blue alpha, rows from the top
  std::uint32_t icon_width = 0;
  std::uint32_t icon_height = 0;
};

// What start-up registers before the application is built.
struct AppBuilder {
  AppIdentity identity;
  std::string scheme;
  SchemeHandler scheme_handler;
  SecondInstanceHandler on_second_instance;  // single-instance guard
  WindowStateStore window_states;            // window-state saver
  bool updater = false;
  CommandHandler command_handler;
  WindowEventHandler on_window_event;
  MenuEventHandler on_menu_event;
  SetupHook setup;
  // Runs on the main thread when an exit request passed or a relaunch begins,
  // after the window states were saved for the last time and before the
  // process ends or is replaced.
  ExitHook before_exit;
};

// Builds the application. A later launch that handed its arguments to a
// running instance does not return: it exits with code 0.
Result<App*> build_app(AppBuilder builder);
// Runs the event loop until the application exits; ends the process.
[[noreturn]] void run_event_loop(App&, RunEventHandler on_run_event);
void exit_app(App&, int code);
// The exit code a relaunch raises its exit request with: never held back.
inline constexpr int kRestartCode = 2147483647;
// Raises an exit request with kRestartCode, saves the window states and runs
// the program again in place of this process.
[[noreturn]] void restart_app(App&);

}  // namespace oz
