// The application of the WebKitGTK backend: building it, its event loop, exit
// and relaunch, the registered state, the main-thread queue and task threads,
// the standard folders, the arguments, the environment and the clocks.
#include "platform/gtk/app.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/single_instance.h"
#include "support/log.h"

namespace oz {

namespace {

std::vector<std::string> read_command_line() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// The executable's path as the file system names it now. After an update has
// replaced the file, "/proc/self/exe" still names the old one.
std::filesystem::path executable_path() {
  std::error_code error;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.ends_with(deleted))
    path.resize(path.size() - deleted.size());
  return path;
}

std::optional<std::filesystem::path> extension_dir(const std::filesystem::path& exe_dir) {
  std::error_code error;
  for (auto dir : {exe_dir / "webext", exe_dir / ".." / "lib" / "ostrel-zorada" / "webext"}) {
    if (std::filesystem::is_directory(dir, error)) return dir.lexically_normal();
  }
  return std::nullopt;
}

// An XDG base folder: the variable when it holds an absolute path, else the
// fallback under the home folder.
std::filesystem::path xdg_dir(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return value;
  return std::filesystem::path(g_get_home_dir()) / fallback;
}

[[noreturn]] void leave_process(int code) {
  std::fflush(nullptr);
  // Other threads may still be running: no static destructors.
  _exit(code);
}

// The last save of the window states, then the builder's hook before the
// process ends or is replaced.
void save_for_exit(App& app) {
  for (auto& [label, window] : app.windows) remember_window_state(app, *window);
  save_window_states(app);
  if (app.builder.before_exit) app.builder.before_exit(app);
}

gboolean run_setup(gpointer data) {
  auto& app = *static_cast<App*>(data);
  if (app.builder.setup) {
    if (auto setup = app.builder.setup(app); !setup) {
      log_line("fatal: the application could not be set up: " + setup.error().message());
      leave_process(1);
    }
  }
  return G_SOURCE_REMOVE;
}

struct Posted {
  std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
  static_cast<Posted*>(data)->fn();
  return G_SOURCE_REMOVE;
}

}  // namespace

bool on_main_thread(const App& app) { return std::this_thread::get_id() == app.main_thread; }

Result<void> guard_single_instance(App& app) {
  auto folder = rendezvous_folder(app.builder.identity.identifier);
  if (!folder) {
    log_line("the single-instance guard is off: " + folder.error().message());
    return {};
  }
  std::error_code error;
  LaunchMessage launch{std::filesystem::current_path(error).string(), app.args};
  auto role = claim_instance(*folder, launch, [&app](LaunchMessage later) {
    spawn_task(app, [&app, later = std::move(later)]() mutable {
      app.builder.on_second_instance(app, std::move(later.args), std::move(later.cwd));
    });
  });
  OZ_RETURN_IF_FAILED(role);
  if (*role == InstanceRole::handed_over) leave_process(0);
  return {};
}

Window* window_for(App& app, const std::string& label) {
  auto found = app.windows.find(label);
  return found == app.windows.end() ? nullptr : found->second.get();
}

namespace {

// Every window shows the application's icon, kept as raw pixels in the context.
void set_default_icon(const AppIdentity& context) {
  const auto& rgba = context.icon_rgba;
  if (rgba.size() != std::size_t{context.icon_width} * context.icon_height * 4) return;
  auto pixels = GBytesPtr::adopt(g_bytes_new(rgba.data(), rgba.size()));
  auto icon = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
      pixels.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(context.icon_width),
      static_cast<int>(context.icon_height), static_cast<int>(context.icon_width * 4)));
  gtk_window_set_default_icon(icon.get());
}

}  // namespace

Result<App*> build_app(AppBuilder builder) {
  auto app = std::make_unique<App>();
  app->builder = std::move(builder);
  const AppIdentity& context = app->builder.identity;
  app->main_thread = std::this_thread::get_id();
  app->args = read_command_line();
  app->exe_path = executable_path();
  app->exe_dir = app->exe_path.parent_path();

  // The guard's thread may already hold the application: on a later failure it
  // is left alive, as the caller ends the process.
  auto fail = [&](Error error) -> Result<App*> {
    static_cast<void>(app.release());
    return unexpected(std::move(error));
  };
  if (app->builder.on_second_instance) {
    if (auto guarded = guard_single_instance(*app); !guarded) return fail(guarded.error());
  }

  setenv("GDK_BACKEND", "x11", 0);
  g_set_prgname("ostrel-zorada");
  g_set_application_name(context.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return fail({"the display could not be opened"});
  set_default_icon(context);
  // Not unique: the single-instance guard above is the application's own, and
  // registering then needs no session bus. Kept for the life of the process.
  const char* id =
      g_application_id_is_valid(context.identifier.c_str()) ? context.identifier.c_str() : nullptr;
  app->application = gtk_application_new(id, G_APPLICATION_NON_UNIQUE);
  GErrorPtr registered;
  if (!g_application_register(G_APPLICATION(app->application), nullptr, registered.out())) {
    return fail(error_of("the application could not be registered", registered));
  }
  add_app_actions(*app);
  auto extensions = extension_dir(app->exe_dir);
  if (!extensions) {
    return fail({"the web extension folder was not found next to " + app->exe_dir.string()});
  }

  // The page's own storage lives in the application's folders.
  auto data_dir = app_data_dir(*app);
  auto cache_dir = xdg_dir("XDG_CACHE_HOME", ".cache") / context.identifier / "webkit";
  auto data = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", data_dir ? (*data_dir / "webkit").c_str() : nullptr,
      "base-cache-directory", cache_dir.c_str(), nullptr));
  // Kept for the life of the process, like the application.
  app->web_context = webkit_web_context_new_with_website_data_manager(data.get());
  webkit_web_context_set_web_extensions_directory(app->web_context, extensions->c_str());
  register_app_scheme(*app);
  connect_downloads(*app);
  load_window_states(*app);
  return app.release();
}

void run_event_loop(App& app, RunEventHandler on_run_event) {
  app.on_run_event = std::move(on_run_event);
  // The setup hook is the loop's first work, before anything posted earlier.
  g_idle_add_full(G_PRIORITY_HIGH, run_setup, &app, nullptr);
  gtk_main();
  leave_process(0);
}

void request_exit(App& app, std::optional<int> code) {
  if (app.exiting) return;
  RunEvent event;
  event.kind = RunEvent::Kind::exit_requested;
  event.exit_code = code;
  if (app.on_run_event) app.on_run_event(app, event);
  if (event.prevented) return;
  app.exiting = true;
  save_for_exit(app);
  leave_process(code.value_or(0));
}

void exit_app(App& app, int code) {
  run_or_post(app, [&app, code] { request_exit(app, code); });
}

void restart_app(App& app) {
  run_on_main(app, [&app] {
    RunEvent event;
    event.kind = RunEvent::Kind::exit_requested;
    event.exit_code = kRestartCode;
    if (app.on_run_event) app.on_run_event(app, event);  // never held back
    app.exiting = true;
    save_for_exit(app);
  });
  std::fflush(nullptr);
  std::vector<char*> argv;
  for (auto& arg : app.args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // An update swapped the application folder: the path taken at start names
  // the new program, while /proc/self/exe follows the old one.
  execv(app.exe_path.c_str(), argv.data());
  std::string exe = executable_path().string();
  execv(exe.c_str(), argv.data());
  log_line("fatal: the application could not be started again");
  leave_process(1);
}

// Only an application in a folder of its own is replaced; one laid out by a
// package manager (bin, lib, share) belongs to that.
Result<void> updater_install(App& app, const FoundUpdate& update, const UpdatePackage& package) {
  std::error_code error;
  if (!std::filesystem::is_directory(app.exe_dir / "webext", error) ||
      !std::filesystem::is_directory(app.exe_dir / "resources", error)) {
    return unexpected("the application is not installed in a folder of its own: " +
                      app.exe_dir.string());
  }
  return install_update_bundle(update, package, app.exe_dir, app.exe_path.filename());
}

void post_to_main(App&, std::function<void()> fn) {
  // One source per call: same-priority sources run in the order they were
  // added, also inside a nested loop (a modal dialog).
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{std::move(fn)},
                  [](gpointer data) { delete static_cast<Posted*>(data); });
}

void run_or_post(App& app, std::function<void()> fn) {
  if (on_main_thread(app)) {
    fn();
  } else {
    post_to_main(app, std::move(fn));
  }
}

void run_on_main(App& app, const std::function<void()>& fn) {
  if (on_main_thread(app)) {
    fn();
    return;
  }
  post_and_wait(app, fn);
}

void spawn_task(App&, std::function<void()> fn) { spawn_detached("oz-task", std::move(fn)); }

void spawn_thread(App&, const char* name, std::function<void()> fn) {
  spawn_detached(name, std::move(fn));
}

void spawn_blocking_task(App&, std::function<void()> fn) {
  spawn_detached("oz-blocking", std::move(fn));
}

std::optional<std::filesystem::path> resource_dir(App& app) {
  std::error_code error;
  auto built = app.exe_dir / "resources";
  if (std::filesystem::is_directory(built, error)) return built;
  return (app.exe_dir / ".." / "share" / "ostrel-zorada").lexically_normal();
}

std::optional<std::filesystem::path> app_data_dir(App& app) {
  if (app.builder.identity.identifier.empty()) return std::nullopt;
  return xdg_dir("XDG_DATA_HOME", ".local/share") / app.builder.identity.identifier;
}

std::optional<std::filesystem::path> app_log_dir(App& app) {
  if (app.builder.identity.identifier.empty()) return std::nullopt;
  return xdg_dir("XDG_STATE_HOME", ".local/state") / app.builder.identity.identifier / "logs";
}

std::optional<std::filesystem::path> app_cache_dir(App& app) {
  if (app.builder.identity.identifier.empty()) return std::nullopt;
  return xdg_dir("XDG_CACHE_HOME", ".cache") / app.builder.identity.identifier;
}

std::optional<std::filesystem::path> user_data_dir(App&) {
  return xdg_dir("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> documents_dir(App&) {
  const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  if (documents != nullptr) return std::filesystem::path(documents);
  return std::filesystem::path(g_get_home_dir()) / "Documents";
}

std::vector<std::string> program_args(App& app) { return app.args; }

std::optional<std::string> env_var(App&, const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::chrono::steady_clock::time_point monotonic_now(App&) {
  return std::chrono::steady_clock::now();
}
std::chrono::system_clock::time_point wall_now(App&) { return std::chrono::system_clock::now(); }

}  // namespace oz
