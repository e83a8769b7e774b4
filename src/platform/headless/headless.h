// The headless backend: an in-process, deterministic stand-in for the window
// toolkit and the web engine. A test builds an application, scripts what the
// user and the pages do (focus, window states, page loads, dialog answers, the
// clock) and reads back what the shell did (scripts evaluated, dialogs shown).
//
// Its main thread, which `build_app` starts, runs what is posted to it in
// order, as an event loop would: every handler, window operation and query,
// dialog and menu runs there, and so do the test's own actions and reads
// below, which therefore see the main thread between two pieces of its work.
// Tasks run on threads of their own.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace oz::headless {

struct Options {
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::filesystem::path> app_data_dir;
  std::optional<std::filesystem::path> app_log_dir;
  std::optional<std::filesystem::path> app_cache_dir;
  std::optional<std::filesystem::path> user_data_dir;
  std::optional<std::filesystem::path> documents_dir;
  // The application folder an update replaces, and its program's name.
  std::optional<std::filesystem::path> app_dir;
  std::string executable = "ostrel-zorada";
  std::vector<std::string> args = {"ostrel-zorada"};
  std::map<std::string, std::string> env;
};

// What a test sees of one window.
struct WindowView {
  WindowSpec spec;
  std::string url;  // the page the web view shows
  std::string title;
  bool focused = false;
  bool maximized = false;
  bool fullscreen = false;
  bool minimized = false;
  bool visible = true;
  PhysicalPosition position;
  PhysicalSize size;
  double scale = 1;
  std::optional<Monitor> monitor;
  std::vector<std::string> evaluated;  // scripts evaluated in the page, in order
};

struct DialogRecord {
  std::string kind;  // "save", "open", "open-many", "alert", "print" (parent: the window)
  DialogOptions options;
  std::string title;    // alert
  std::string message;  // alert
  AlertLevel level = AlertLevel::info;
};

// The options `build_app` uses when start-up builds the application itself.
void set_default_options(Options options);

// Builds an application as start-up would, without running setup.
std::unique_ptr<oz::App, void (*)(oz::App*)> build(AppBuilder builder, Options options);
// Runs the setup hook as the event loop would when it starts; run events go
// to `on_run_event` from then on.
Result<void> start(oz::App& app, RunEventHandler on_run_event = {});

// --- what the user and the pages do
// The page of a window finished loading `url` (started and finished events).
void load_page(oz::App& app, const std::string& label, const std::string& url);
// Changes which page a window shows without a load event (a page navigating itself).
void set_page_url(oz::App& app, const std::string& label, const std::string& url);
// Gives the window the focus (and takes it from the others), with the focus event.
void focus(oz::App& app, const std::string& label);
// Changes a window's geometry and state.
void set_window(oz::App& app, const std::string& label,
                const std::function<void(WindowView&)>& change);
// The window system destroys a window (no close request): the destroyed
// event, and an exit request after the last window.
void destroy_window(oz::App& app, const std::string& label);
// The user chooses the menu item with that label: an item of the shell's own
// goes to the menu-event handler, the standard Quit raises an exit request.
// False when there is no such item or it is disabled.
bool choose_menu_item(oz::App& app, const std::string& label);
// Makes installing a menu that holds an item with this label fail.
void fail_menu_item(oz::App& app, std::string label);
// Outcomes of the next print dialogs, in order (true: printed); without one a
// print dialog is cancelled, or, once `hold_print_dialogs` was called, stays
// open until `finish_print` or the end of its window.
void answer_print(oz::App& app, bool printed);
void hold_print_dialogs(oz::App& app);
// Closes the open print dialog of a window; false when it has none.
bool finish_print(oz::App& app, const std::string& label, bool printed);
std::size_t open_print_dialogs(oz::App& app);
// Raises a window event from the window system, returns it after the handler ran.
WindowEvent raise_window_event(oz::App& app, WindowEvent event);
RunEvent raise_run_event(oz::App& app, RunEvent event);
// Makes the next window build fail with this error text.
void fail_next_build(oz::App& app, std::string error);
// Answers for the next dialogs, in order; without one a dialog is dismissed.
void answer_dialog(oz::App& app, std::vector<std::filesystem::path> paths);
void advance_clock(oz::App& app, std::chrono::milliseconds by);
// A second launch reaching the single-instance guard.
void second_launch(oz::App& app, std::vector<std::string> args, std::string cwd);

// A page command from a window's page; waits for its answer.
Answer call(oz::App& app, const std::string& label, const std::string& name,
            Json args = Json::object());
Answer call_with_body(oz::App& app, const std::string& label, const std::string& name, Bytes body,
                      Headers headers);
// A page command without waiting; the answer arrives in `out` later.
void call_async(oz::App& app, CommandRequest request);

// --- the keychain and the browser, one of each for the whole process
// Empties the keychain; without its service (`available` false) every
// keychain call fails, as on a machine where no keyring service answers.
void reset_keychain(bool available = true);
std::optional<std::string> keychain_text(const std::string& service, const std::string& account);
// Puts an item in place (nullopt removes it), whether or not the service answers.
void set_keychain_text(const std::string& service, const std::string& account,
                       std::optional<std::string> text);
// `open_in_browser` hands its URL to this hook, on the caller's thread;
// without one it fails.
void set_browser(std::function<Result<void>(const std::string& url)> browser);

// --- what the shell did
std::optional<WindowView> window(oz::App& app, const std::string& label);
std::vector<std::string> labels(oz::App& app);
std::vector<DialogRecord> dialogs(oz::App& app);
std::vector<MenuItem> menu(oz::App& app);
// The code of the first exit, and how many exit requests passed.
std::optional<int> exit_code(oz::App& app);
// How often the application relaunched itself. A relaunch raises the exit
// request with the restart code and then ends the calling thread.
int relaunches(oz::App& app);
int exit_count(oz::App& app);
// How many of the application's own threads of that name are running.
int threads_running(oz::App& app, const std::string& name);
// Waits until every task started through the backend ended and the main
// thread ran everything posted to it (never call it on the main thread).
void wait_idle(oz::App& app);

}  // namespace oz::headless
