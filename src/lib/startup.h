// Start-up: the process entry's start function, the setup hook, the second
// launch and the settings files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace oz {

// Registers the handlers in their order: scheme, single instance, window
// state, updater, commands, window events, menu events, setup, exit.
AppBuilder assemble_app();
// Builds the configuration on its own thread, builds the application and runs it.
[[noreturn]] void run_app(AppBuilder builder);
[[noreturn]] void run();

Result<void> setup_app(App& app);
void on_second_instance(App& app, std::vector<std::string> args, std::string cwd);

// The text of a settings file in the folder "extra" of the resources, or
// nullopt when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_json_setting(App& app, std::string_view name);

// Hands a small settings or state file of the data folder to the settings
// writer, which writes it durably off the caller's thread; a failure is
// logged, and the application goes on without it.
void write_setting_file(App& app, const std::filesystem::path& file, std::string text);
// Waits until the settings writer wrote everything handed to it: the exit
// hook, so that nothing is lost when the process ends.
void flush_setting_files(App& app);

// The version that ran last, from the text of last-run-version.json.
std::optional<std::string> previous_version(std::string_view file_text);
// The switch and the variable that turn updates off.
bool updates_switched_off(const std::vector<std::string>& args,
                          const std::optional<std::string>& disable_variable);

}  // namespace oz
