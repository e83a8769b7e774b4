// Start-up's steps that belong to the core: the web root, the import check,
// the last run, the state and the documents at launch; the second launch and
// the settings files. The composition root runs them in their order.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "migrate/pending_import.h"
#include "platform/platform.h"

namespace oz {

class Core;

// The web root, made canonical once; fails when the folder cannot be used.
Result<void> set_web_root(Core& core);
// A pending import of the earlier edition, when both data folders resolve.
std::optional<PendingImport> check_import(Core& core);
// Reads last-run-version.json, rewrites it with the running version and
// returns the What's New version: the previous one when it differs.
std::optional<std::string> record_last_run(Core& core);
// Creates the state and registers it, before anything can look for it.
void register_state(Core& core, std::optional<std::string> whats_new,
                    std::optional<PendingImport> import);
// Documents named at launch (relative ones in the folder the program was
// started in), then those handed over before the state existed.
void open_launch_documents(Core& core);

void on_second_instance(Core& core, std::vector<std::string> args, std::string cwd);

// The text of a settings file in the folder "extra" of the resources, or
// nullopt when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_json_setting(App& app, std::string_view name);

// Hands a small settings or state file of the data folder to the settings
// writer, which writes it durably off the caller's thread; a failure is
// logged, and the application goes on without it.
void write_setting_file(Core& core, const std::filesystem::path& file, std::string text);
// Waits until the settings writer wrote everything handed to it: the exit
// hook, so that nothing is lost when the process ends.
void flush_setting_files(Core& core);

// The version that ran last, from the text of last-run-version.json.
std::optional<std::string> previous_version(std::string_view file_text);

}  // namespace oz
