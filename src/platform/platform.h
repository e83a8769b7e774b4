// The platform layer: every service the shell takes from the operating system,
// the web engine and the window toolkit. One interface, two implementations:
// `gtk` (WebKitGTK, the real application) and `headless` (in-process, scripted
// by tests). Exactly one backend is linked into a program.
//
// Conventions:
//  - Window operations name the window by its label; a label with no window
//    makes the operation a no-op (queries answer nullopt).
//  - Operations that only show, focus, restore or title a window, or evaluate
//    a script, are fire-and-forget and may be called from any thread.
//  - Queries and `build_webview_window` may be called from any thread; off the
//    main thread they wait for the main thread's reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/commands.h"
#include "support/result.h"
#include "support/sealed_bytes.h"
#include "support/unique_fd.h"

namespace oz {

struct App;  // the running application, defined by the backend

// ---------------------------------------------------------------------------
// Private scheme

struct SchemeRequest {
  std::string method;
  std::string url;
  Headers headers;
};

// Bytes of an open file, read while they are sent: `length` bytes from `offset`.
struct FileBody {
  std::shared_ptr<UniqueFd> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Reads the next bytes of the body (at most `count`) and moves past them;
// 0 once all are read. A file that ends before the body does is an error:
// no bytes are ever made up.
Result<std::size_t> read_file_body(FileBody& body, void* out, std::size_t count);

struct SchemeResponse {
  int status = 200;
  Headers headers;
  Bytes body;                    // a small answer held whole
  std::optional<FileBody> file;  // or a file's bytes, read as they are sent
};

// Answers one scheme request exactly once.
using SchemeResponder = std::function<void(SchemeResponse)>;
using SchemeHandler = std::function<void(App&, const SchemeRequest&, SchemeResponder)>;

// ---------------------------------------------------------------------------
// Windows

struct InitScript {
  std::string source;
  bool main_frame_only = false;
};

struct PageLoadEvent {
  enum class Kind { started, finished } kind = Kind::finished;
  std::string url;
};

struct DownloadEvent {
  enum class Kind { requested, finished } kind = Kind::requested;
  std::string url;
  std::filesystem::path destination;                // requested: suggested, may be replaced
  std::optional<std::filesystem::path> final_path;  // finished
  bool success = false;                             // finished
};

enum class PermissionKind { camera, microphone, camera_and_microphone, other };
enum class PermissionAnswer { allow, deny };
enum class NewWindowAnswer { allow, deny };

struct LogicalPosition {
  double x = 0;
  double y = 0;
};

struct WindowSpec {
  std::string label;
  std::string url;
  std::string title;
  double width = 0;
  double height = 0;
  double min_width = 0;
  double min_height = 0;
  std::optional<LogicalPosition> position;
  std::vector<InitScript> scripts;
  std::function<bool(const std::string& url)> on_navigation;
  std::function<NewWindowAnswer(const std::string& url)> on_new_window;
  std::function<void(App&, const std::string& label, const PageLoadEvent&)> on_page_load;
  std::shared_ptr<std::function<bool(App&, const std::string& label, DownloadEvent&)>> on_download;
  std::function<PermissionAnswer(PermissionKind)> on_permission_request;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct Monitor {
  PhysicalPosition position;
  PhysicalSize size;
};

Result<void> build_webview_window(App&, const WindowSpec&);
bool find_window(App&, const std::string& label);
void eval_in_page(App&, const std::string& label, std::string script);
void window_unminimize(App&, const std::string& label);
void window_show(App&, const std::string& label);
void window_set_focus(App&, const std::string& label);
void window_set_title(App&, const std::string& label, std::string title);
void window_close(App&, const std::string& label);
std::optional<bool> window_is_focused(App&, const std::string& label);
std::optional<bool> window_is_maximized(App&, const std::string& label);
std::optional<bool> window_is_fullscreen(App&, const std::string& label);
std::optional<PhysicalPosition> window_outer_position(App&, const std::string& label);
std::optional<PhysicalSize> window_inner_size(App&, const std::string& label);
std::optional<double> window_scale_factor(App&, const std::string& label);
std::optional<Monitor> window_current_monitor(App&, const std::string& label);
// The URL the web view of that window shows now.
std::optional<std::string> webview_url(App&, const std::string& label);

// ---------------------------------------------------------------------------
// Events from the windowing system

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

// ---------------------------------------------------------------------------
// Building and running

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

// ---------------------------------------------------------------------------
// Threads and the task runtime

// Runs `fn` on the main thread later; never waits.
void post_to_main(App&, std::function<void()> fn);
// Runs `fn` on the main thread and waits for it (runs it at once on the main thread).
void run_on_main(App&, const std::function<void()>& fn);
// What `run_on_main` does off the main thread: posts `fn` and waits for it;
// an exception it throws is thrown again here.
inline void post_and_wait(App& app, const std::function<void()>& fn) {
  std::promise<void> done;
  post_to_main(app, [&] {
    try {
      fn();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  done.get_future().get();
}
void spawn_task(App&, std::function<void()> fn);
void spawn_blocking_task(App&, std::function<void()> fn);
// Starts a detached thread; a thread that cannot be started ends the process.
void spawn_detached(const char* name, std::function<void()> fn);
// A detached thread of the application's own work (an open request, a close
// question, a message box). The headless backend counts it as a task, so a
// test can wait for it before the application goes.
void spawn_thread(App&, const char* name, std::function<void()> fn);
// Runs `fn` on a new thread with the given stack size and waits for it.
// Returns false when the thread could not be created.
bool run_on_thread_with_stack(const char* name, std::size_t stack_size,
                              const std::function<void()>& fn);

// ---------------------------------------------------------------------------
// Folders, arguments, environment, clocks

std::optional<std::filesystem::path> resource_dir(App&);
std::optional<std::filesystem::path> app_data_dir(App&);
std::optional<std::filesystem::path> app_log_dir(App&);
std::optional<std::filesystem::path> app_cache_dir(App&);
std::optional<std::filesystem::path> user_data_dir(App&);
std::optional<std::filesystem::path> documents_dir(App&);

std::vector<std::string> program_args(App&);
std::optional<std::string> env_var(App&, const char* name);

std::chrono::steady_clock::time_point monotonic_now(App&);
std::chrono::system_clock::time_point wall_now(App&);

// ---------------------------------------------------------------------------
// The application menu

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

// ---------------------------------------------------------------------------
// Printing

// Prints the page of the window with the print dialog, on the main thread,
// without blocking it. `done` gets whether something was printed, once the
// dialog closed and the print operation finished or failed; it is dropped
// without a call when the window is gone before the dialog could be shown.
void print_webview(App&, const std::string& label, std::function<void(bool printed)> done);

// ---------------------------------------------------------------------------
// HTTP (blocking; any thread but the main thread)
//
// Only http and https URLs are fetched, whatever a setting says, and TLS
// peers are always verified. Plain http is refused unless the request allows
// it, and then only for the host 127.0.0.1 (test servers). A URL is read by
// the rules browsers follow and goes out exactly as read; one with a user
// name or password is refused.

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;  // one with an empty value is not sent, nor the client's own of that name
  std::optional<std::string> body;  // sent as is, with the headers given
  // The whole request, connection included; none: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // Fails when no byte arrived for this long; none: no limit.
  std::optional<std::chrono::seconds> stall_limit;
  // A longer body fails the request; an announced length over it fails it
  // before the body is read.
  std::uint64_t max_body = 16u << 20;
  bool follow_redirects = false;
  bool allow_loopback_http = false;
  // When set, each piece of the body is handed here as it arrives, with the
  // answer's status and the total length when the server gave one, and the
  // answer's body stays empty; returning false ends the request with an error.
  std::function<bool(long status, std::string_view piece, std::optional<std::uint64_t> total)>
      on_piece;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Any status is an answer; only a transport failure, a refused URL, a
// time-out, a stall or a body over the limit is an error.
Result<HttpResponse> http_request(const HttpRequest& request);
// GET with "Accept: application/json"; a status of 300 or above, a body over
// 1 MiB or a body that is not JSON is an error.
Result<Json> http_get_json(const std::string& url, std::chrono::milliseconds timeout,
                           bool allow_loopback_http = false);
// POST of an application/x-www-form-urlencoded body, fields in their order;
// with `accept_json` the "Accept: application/json" header is sent and the
// answer must be JSON with a status below 300 (null otherwise, and no
// "Accept" header goes out). A status of 400 or above or a body over 1 MiB is
// an error.
Result<Json> http_post_form(const std::string& url,
                            const std::vector<std::pair<std::string, std::string>>& fields,
                            bool accept_json, std::chrono::milliseconds timeout,
                            bool allow_loopback_http = false);

// ---------------------------------------------------------------------------
// The loopback server: a small HTTP/1.1 listener on 127.0.0.1 for redirects
// that a browser on this machine sends back (the same for every backend).
//
// Any local process can reach it, so one thread of its own does all the work
// with the sockets: it reads request heads, bounded in size and time, and
// answers each request at once, through the owner's `screen`, unless the
// screen hands it on. Requests handed on wait in a bounded queue until the
// owner takes and answers them. Each connection carries one request and is
// closed after its answer. A request body is never read.

struct LoopbackRequest {
  std::string method;
  std::string target;            // as the request line gives it, for example "/path?query"
  std::uint64_t connection = 0;  // answered by `LoopbackServer::respond`
};

struct LoopbackAnswer {
  int status = 200;
  Headers headers;
  std::string body;
};

class LoopbackServer {
 public:
  struct Limits {
    std::size_t max_head = 16 * 1024;  // request line and headers
    std::chrono::milliseconds first_byte_timeout{1000};
    std::chrono::milliseconds read_timeout{5000};  // the whole head
    std::chrono::milliseconds write_timeout{5000};
    std::size_t max_connections = 64;  // open at once; a new one drops the oldest
    std::size_t max_queue = 16;        // requests handed on and not yet taken; more get 503
  };
  // Runs on the server's thread for every request: the answer to send at
  // once, or none to hand the request on. Without a screen all are handed on.
  using Screen = std::function<std::optional<LoopbackAnswer>(const LoopbackRequest&)>;

  // Listens on 127.0.0.1 with a port the system picks. Fails when the socket
  // cannot be bound or its address read; a thread that cannot be started
  // ends the process.
  static Result<std::unique_ptr<LoopbackServer>> start(Limits limits, Screen screen = {});
  static Result<std::unique_ptr<LoopbackServer>> start() { return start(Limits{}); }
  ~LoopbackServer();  // closes
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const;
  // The next request handed on, waiting at most `wait`; nullopt when none
  // came. Fails once the server is closed.
  Result<std::optional<LoopbackRequest>> receive(std::chrono::milliseconds wait);
  // Answers with a status, the headers in their order and the body, then
  // closes the connection. The server's thread sends it: this never waits.
  void respond(LoopbackRequest& request, int status, const Headers& headers, std::string_view body);
  // Stops accepting and closes the port; answers given are sent if they can
  // be without waiting, requests not yet answered are dropped.
  void close();

  struct State;

 private:
  explicit LoopbackServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// ---------------------------------------------------------------------------
// The keychain (blocking; any thread but the main thread)
//
// Generic-password items of the user's keyring, addressed by a service and an
// account. Only the keyring service holds them: when none answers, every call
// fails, and nothing is ever written anywhere else.

struct KeychainItem {
  std::string service;
  std::string account;
};

// The item's text. A missing item is an error with the code ENOENT.
Result<std::string> keychain_get(const KeychainItem& item);
// Creates or replaces the item.
Result<void> keychain_set(const KeychainItem& item, const std::string& secret);
// Deleting a missing item succeeds.
Result<void> keychain_delete(const KeychainItem& item);

// ---------------------------------------------------------------------------
// The browser

// Hands a URL to the user's default browser, as one argument and never
// through a shell; any thread. Fails when nothing takes it.
Result<void> open_in_browser(const std::string& url);

// ---------------------------------------------------------------------------
// The update service (blocking; any thread but the main thread)
//
// The endpoint: "{{current_version}}", "{{target}}" ("linux"), "{{arch}}"
// ("x86_64", "aarch64") and "{{bundle_type}}" ("tar.gz") in its text are
// filled in before it is fetched. Status 204 means no update; any other
// success carries a JSON release description:
//   {"version", "notes", "pub_date", "url", "signature"}
// with "url" and "signature" either at the top or per platform under
// "platforms": {"linux-x86_64": {"url", "signature"}} (the entry of this
// platform wins). Only a version newer than the running one is an update.
//
// Signatures are minisign's: the public key is the Base64 text of a minisign
// public-key file (comment line and key line); "signature" is the Base64
// text of the signature file made for the package (four lines). Only the
// prehashed form ("ED": the Ed25519 signature of the package's BLAKE2b-512)
// is taken, its key id must be the key's, and the global signature over the
// signature and the trusted comment must verify too.
//
// The trusted comment binds the package to its release: of its fields
// (separated by white space) exactly one is "version:<v>", and <v> is the
// release's "version" as written.
//
// A download goes, as it arrives, into an unnamed file in the download folder
// (which only this process holds) and is hashed meanwhile; the signature is
// checked against that hash, and the install unpacks that same file.
//
// The package is a gzip-compressed tar of the contents of the application
// folder (the folder holding the executable, with "webext" and "resources"
// beside it), member names relative to that folder. It may hold folders and
// regular files only; a name that is absolute or has a ".." part is refused.
// Installing verifies the package again, unpacks it into a new folder beside
// the application folder, within the limits of `UnpackLimits`, and swaps the
// two by renames; on any failure the application folder is left as it was
// and nothing is left beside it.

struct FoundUpdate {
  std::string version;  // as the endpoint wrote it
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // the package
  std::string signature;  // Base64 of the minisign signature file
  std::string pubkey;     // the key the check was made with
  std::filesystem::path download_folder;
  bool allow_loopback_http = false;
};

struct UpdateCheck {
  std::vector<std::string> endpoints;  // tried in order until one answers
  std::string pubkey;
  std::string current_version;
  // The whole check; none: one minute.
  std::optional<std::chrono::milliseconds> timeout;
  // Plain http for 127.0.0.1, for the endpoint and the package (tests).
  bool allow_loopback_http = false;
  // Where the package of an update found is downloaded to (made when missing).
  std::filesystem::path download_folder;
};

// A verified package: an unnamed file that no other process can reach.
struct UpdatePackage {
  UniqueFd file;
  std::uint64_t size = 0;
};

// How far an install may unpack a package: at most `max_bytes` in all and no
// more than leaves `free_reserve` bytes free on the file system of the
// application folder, in at most `max_entries` members.
struct UnpackLimits {
  std::uint64_t max_bytes = 4ull << 30;
  std::uint64_t free_reserve = 256ull << 20;
  std::uint64_t max_entries = 100000;
};

// Called for each piece of a download, with the total length when known.
using DownloadChunk = std::function<void(std::size_t piece, std::optional<std::uint64_t> total)>;

// No update (nullopt), an update newer than the running version, or an error.
Result<std::optional<FoundUpdate>> updater_check(const UpdateCheck& check);
// The package, returned only once its signature verified and named the
// update's version. A download has no time limit of its own, but fails when
// nothing arrived for 30 seconds or the package grows over 512 MiB.
Result<UpdatePackage> updater_download(const FoundUpdate& update, const DownloadChunk& on_chunk);
// Verifies the package and installs it over the running application's folder.
Result<void> updater_install(App&, const FoundUpdate& update, const UpdatePackage& package);

// What the backends' `updater_install` do: verifies the package with the
// update's key and version, unpacks it beside `folder`, checks that it holds
// the regular executable file `executable` (relative to the folder) and swaps
// it in.
Result<void> install_update_bundle(const FoundUpdate& update, const UpdatePackage& package,
                                   const std::filesystem::path& folder,
                                   const std::filesystem::path& executable,
                                   const UnpackLimits& limits = {});
// Checks a minisign signature (Base64 texts as above) of `data`; answers the
// verified trusted comment.
Result<std::string> verify_minisign(std::string_view pubkey, std::string_view signature,
                                    const std::uint8_t* data, std::size_t size);

// ---------------------------------------------------------------------------
// Dialogs (shown on the main thread; other threads wait for them)

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct DialogOptions {
  std::optional<std::string> parent;  // window label
  std::optional<std::string> title;
  std::optional<std::filesystem::path> start_folder;
  std::optional<std::string> file_name;
  std::vector<FileFilter> filters;
};

std::optional<std::filesystem::path> native_save_dialog(App&, const DialogOptions&);
std::optional<std::filesystem::path> native_open_dialog(App&, const DialogOptions&);
std::vector<std::filesystem::path> native_open_many_dialog(App&, const DialogOptions&);
enum class AlertLevel { info, warning, error };
// An application-modal message box with one OK button and no parent window.
void native_alert(App&, const std::string& title, const std::string& message,
                  AlertLevel level = AlertLevel::info);

}  // namespace oz
