#include "lib/startup.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "lib/app_context.h"
#include "lib/commands.h"
#include "lib/events.h"
#include "lib/menu.h"
#include "lib/open.h"
#include "lib/open_paths.h"
#include "lib/state.h"
#include "lib/window_state.h"
#include "lib/windows.h"
#include "serve/serve_app.h"
#include "support/app_origin.h"
#include "support/background_writer.h"
#include "support/files.h"
#include "support/json_text.h"
#include "support/log.h"
#include "support/text.h"
#include "update/update.h"

namespace oz {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr const char* kStartFailed = "오스트렐 오피스를 시작하지 못했습니다";

std::string current_version_text(App& app) { return app_context(app).version.text(); }

// Reads last-run-version.json, rewrites it with the running version and
// returns the What's New version: the previous one when it differs.
std::optional<std::string> record_last_run(App& app) {
  auto folder = app_data_dir(app);
  if (!folder) return std::nullopt;
  const auto file = *folder / "last-run-version.json";
  std::optional<std::string> previous;
  if (auto text = read_small_file(file)) previous = previous_version(*text);
  const std::string current = current_version_text(app);
  write_setting_file(app, file, json_text(Json{{"version", current}}) + "\n");
  if (previous && *previous != current) return previous;
  return std::nullopt;
}

// Starts the update machinery when update.json names an endpoint and a key
// and nothing switched updates off.
void start_updates(App& app, Shell& state) {
  auto text = read_json_setting(app, "update.json");
  auto settings = text ? parse_json(*text) : std::nullopt;
  if (!settings || !string_member(*settings, "url") || !string_member(*settings, "pubkey")) return;
  if (updates_switched_off(program_args(app), env_var(app, "OSTREL_ZORADA_DISABLE_UPDATE"))) return;
  Channel<std::string> actions;
  *state.update_tx.lock() = actions.sender();
  start_update_threads(app, actions, *settings);
}

}  // namespace

std::optional<std::string> previous_version(std::string_view file_text) {
  if (!is_valid_utf8(file_text)) return std::nullopt;
  auto parsed = parse_json(file_text);
  return parsed ? string_member(*parsed, "version") : std::nullopt;
}

bool updates_switched_off(const std::vector<std::string>& args,
                          const std::optional<std::string>& disable_variable) {
  for (const std::string& arg : args)
    if (arg == "--no-update-check") return true;
  return disable_variable == "1";
}

std::optional<std::string> read_json_setting(App& app, std::string_view name) {
  auto folder = resource_dir(app);
  if (!folder) return std::nullopt;
  auto text = read_small_file(*folder / "extra" / name);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

void write_setting_file(App& app, const std::filesystem::path& file, std::string text) {
  settings_writer(app).write_later(file, std::move(text));
}

void flush_setting_files(App& app) { settings_writer(app).flush(); }

Result<void> setup_app(App& app) {
  // The web root, made canonical once.
  std::filesystem::path site = "site";
  if (auto resources = resource_dir(app)) site = *resources / "site";
  std::error_code error;
  auto root = std::filesystem::canonical(site, error);
  if (error)
    return unexpected("the web office folder " + site.string() + " cannot be used", error.value());
  early_state(app).web_root.set(root);

  // A pending import of the earlier edition.
  std::optional<PendingImport> import;
  auto user_data = user_data_dir(app);
  auto app_data = app_data_dir(app);
  if (user_data && app_data)
    import = check_pending_import(settings_writer(app), *user_data, *app_data);

  // Sign-in settings.
  std::optional<AuthConfig> login;
  if (auto text = read_json_setting(app, "login.json")) login = parse_login_settings(*text);

  // The version that ran last.
  std::optional<std::string> whats_new = record_last_run(app);

  // The state, registered before anything can look for it.
  auto auth = std::make_shared<AuthState>();
  auth->config = std::move(login);
  auto state = std::make_shared<Shell>(std::move(auth), std::move(whats_new), std::move(import));
  manage_state(app, state);

  // Menu.
  if (auto menu = install_app_menu(app); !menu) return menu;

  // The first window, "main".
  if (auto created = create_document_window(app); !created) return unexpected(created.error());

  // Documents named at launch, relative ones in the folder the program was
  // started in, then those handed over before the state existed.
  std::optional<std::string> folder;
  if (auto current = std::filesystem::current_path(error); !error) folder = current.string();
  std::vector<std::string> paths = document_paths_from_args(program_args(app), 1, folder);
  {
    auto pending = early_state(app).pending_open_paths.lock();
    paths.insert(paths.end(), pending->begin(), pending->end());
    pending->clear();
  }
  open_paths_in_thread(app, std::move(paths));

  // Updates.
  start_updates(app, *state);
  return {};
}

void on_second_instance(App& app, std::vector<std::string> args, std::string cwd) {
  auto paths = document_paths_from_args(args, 1, cwd);
  if (!paths.empty()) return open_paths_in_thread(app, std::move(paths));
  if (!shell_state(app)) return;
  if (auto target = target_window_label(app)) focus_window(app, *target);
}

AppBuilder assemble_app() {
  AppBuilder builder;
  builder.scheme = std::string(kAppScheme);
  builder.scheme_handler = serve_app_request;
  builder.on_second_instance = on_second_instance;
  builder.window_states = window_state_store();
  builder.updater = true;
  builder.command_handler = route_command;
  builder.on_window_event = on_window_event;
  builder.on_menu_event = on_menu_event;
  builder.setup = setup_app;
  builder.before_exit = flush_setting_files;
  return builder;
}

void run_app(AppBuilder builder) {
  survive_file_size_limit();  // a save past the limit answers "write-failed"
  static AppContext context;
  if (!run_on_thread_with_stack("context", kContextStack, [] { context = generate_context(); })) {
    log_line("the configuration thread with an 8 MiB stack could not be created");
    std::exit(1);
  }
  attach_core(builder, context);
  auto app = build_app(std::move(builder));
  if (!app) {
    log_line(std::string(kStartFailed) + ": " + app.error().message());
    std::exit(1);
  }
  run_event_loop(**app, on_run_event);
}

void run() { run_app(assemble_app()); }

}  // namespace oz
