/*
 * Puts the application together. compose_commands merges the core, sign-in and update commands
 * into one table. assemble_app fills an AppBuilder with handlers that hold the Core by reference
 * and forward scheme requests, second instances, commands, and window and menu events to it.
 * setup_app runs the startup steps in order. run_app builds the configuration, creates a Core that
 * lives for the process, builds the application and enters its event loop. A single AuthState is
 * shared between the sign-in commands and the setup hook.
 */
#include "app.h"

#include <cstdlib>
#include <memory>

#include "auth/auth.h"
#include "lib/app_context.h"
#include "lib/commands.h"
#include "lib/events.h"
#include "lib/menu.h"
#include "lib/serve_app.h"
#include "lib/startup.h"
#include "lib/state.h"
#include "lib/window_state.h"
#include "lib/windows.h"
#include "support/app_origin.h"
#include "support/files.h"
#include "support/log.h"
#include "update/update.h"

namespace oz {

namespace {

// Keep this in step with the 8 MiB named in the log line of run_app.
constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr const char* kStartFailed = "오스트렐 오피스를 시작하지 못했습니다";

}  // namespace

std::shared_ptr<const CommandTable> compose_commands(std::shared_ptr<AuthState> sign_in) {
  std::vector<Command> commands = core_commands();
  // Sign-in commands are appended after the core's, then the updates'. A duplicate name makes
  // compose fail, and fatal ends the process.
  for (auto part : {auth_commands(std::move(sign_in)), update_commands()})
    for (Command& command : part) commands.push_back(std::move(command));
  auto table = CommandTable::compose(std::move(commands));
  if (!table) fatal(table.error().message());
  return std::make_shared<const CommandTable>(std::move(*table));
}

Result<void> setup_app(Core& core, AuthState& sign_in) {
  auto web_root = set_web_root(core);
  // The web root, the menu and the first window are the only checked steps. Any one of them
  // failing returns at once and skips every later step.
  OZ_RETURN_IF_FAILED(web_root);
  std::optional<PendingImport> import = check_import(core);
  load_sign_in_settings(core, sign_in);
  std::optional<std::string> whats_new = record_last_run(core);
  // Takes the results of the import check and of the last-run record, so those two steps must come
  // first.
  register_state(core, std::move(whats_new), std::move(import));
  auto menu = install_app_menu(core);
  OZ_RETURN_IF_FAILED(menu);
  auto first_window = create_document_window(core);  // "main"
  OZ_RETURN_IF_FAILED(first_window);
  open_launch_documents(core);
  start_updates(core);
  return {};
}

AppBuilder assemble_app(Core& core) {
  auto sign_in = std::make_shared<AuthState>();
  // The same pointer reaches the sign-in commands and the setup closure, keeping one AuthState
  // alive while either holds it.
  auto commands = compose_commands(sign_in);
  const AppContext& context = core.context();

  AppBuilder builder;
  builder.identity = {context.identifier, context.product_name, context.icon_rgba,
                      context.icon_width, context.icon_height};
  builder.scheme = std::string(kAppScheme);
  builder.scheme_handler = [&core](App& app, const SchemeRequest& request,
                                   SchemeResponder responder) {
    // Reads web_root from the core on every request rather than capturing it now.
    serve_app_request(app, core.early().web_root, request, std::move(responder));
  };
  builder.on_second_instance = [&core](App&, std::vector<std::string> args, std::string cwd) {
    on_second_instance(core, std::move(args), std::move(cwd));
  };
  builder.window_states = window_state_store(core);
  builder.updater = true;
  // The table's shared_ptr is captured by value, so it lives as long as this handler.
  builder.command_handler = [&core, commands](App&, CommandRequest request) {
    route_command(core, *commands, std::move(request));
  };
  builder.on_window_event = [&core](App&, WindowEvent& event) { on_window_event(core, event); };
  builder.on_menu_event = [&core](App&, const std::string& item) { on_menu_event(core, item); };
  builder.setup = [&core, sign_in](App&) { return setup_app(core, *sign_in); };
  builder.before_exit = [&core](App&) { flush_setting_files(core); };
  return builder;
}

RunEventHandler run_event_handler(Core& core) {
  return [&core](App&, RunEvent& event) { on_run_event(core, event); };
}

void run_app(const std::function<void(Core&, AppBuilder&)>& adjust) {
  survive_file_size_limit();  // a save past the limit answers "write-failed"
  // Static, so the capture-free lambda can assign it and it lasts for the whole process.
  static AppContext context;
  if (!run_on_thread_with_stack("context", kContextStack, [] { context = generate_context(); })) {
    log_line("the configuration thread with an 8 MiB stack could not be created");
    std::exit(1);
  }
  // Lives for the process: the application's handlers hold it.
  Core& core = *new Core(context);
  AppBuilder builder = assemble_app(core);
  // Runs after every handler is registered and before the build, so it can replace any of them.
  if (adjust) adjust(core, builder);
  auto app = build_app(std::move(builder));
  if (!app) {
    log_line(std::string(kStartFailed) + ": " + app.error().message());
    std::exit(1);
  }
  // The core gets the application only after a successful build.
  core.set_app(**app);
  run_event_loop(**app, run_event_handler(core));
}

void run() { run_app(); }

}  // namespace oz
