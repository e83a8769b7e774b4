// The composition root: the core, sign-in and updates put together into one
// application, its command table and its setup steps in their order.
#pragma once

#include <functional>
#include <memory>

#include "platform/platform.h"

namespace oz {

class CommandTable;
class Core;
struct AuthState;

// Every command of the application: the core's, sign-in's and the updates'.
// A name registered twice is a programming error and ends the process.
std::shared_ptr<const CommandTable> compose_commands(std::shared_ptr<AuthState> sign_in);

// Registers the handlers in their order: scheme, single instance, window
// state, updater, commands, window events, menu events, setup. They hold
// `core`, which must outlive the application.
AppBuilder assemble_app(Core& core);
// The run-event handler the event loop is started with.
RunEventHandler run_event_handler(Core& core);

// The setup hook: the web root, the import check, the sign-in settings, the
// last run, the state, the menu, the first window, the documents at launch
// and the updates.
Result<void> setup_app(Core& core, AuthState& sign_in);

// Builds the configuration on its own thread, assembles the application (then
// `adjust` may change the builder), builds it and runs it.
[[noreturn]] void run_app(const std::function<void(Core&, AppBuilder&)>& adjust = {});
[[noreturn]] void run();

}  // namespace oz
