/*
 * Carries out the core's start-up steps and the handling of a second launch: it resolves the web
 * root, checks for an import, records the running version, registers the shared Shell and gathers
 * the launch documents. Settings files are not written here. They are queued on the core's
 * settings writer, and flush_setting_files waits for that writer. Launch documents are the
 * command-line paths followed by paths queued in the early state before the Shell existed, and all
 * of them go to a worker thread to be opened.
 */
#include "lib/startup.h"

#include <filesystem>
#include <memory>

#include "lib/app_context.h"
#include "lib/open.h"
#include "lib/state.h"
#include "lib/windows.h"
#include "support/files.h"
#include "support/json_text.h"
#include "support/text.h"

namespace oz {

// Returns nullopt for text that is not valid UTF-8 or not JSON, so a damaged file reads as no
// previous run rather than an error.
std::optional<std::string> previous_version(std::string_view file_text) {
  if (!is_valid_utf8(file_text)) return std::nullopt;
  auto parsed = parse_json(file_text);
  return parsed ? string_member(*parsed, "version") : std::nullopt;
}

std::optional<std::string> read_json_setting(App& app, std::string_view name) {
  auto folder = resource_dir(app);
  if (!folder) return std::nullopt;
  auto text = read_small_file(*folder / "extra" / name);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

void write_setting_file(Core& core, const std::filesystem::path& file, std::string text) {
  core.settings_writer().write_later(file, std::move(text));
}

void flush_setting_files(Core& core) { core.settings_writer().flush(); }

Result<void> set_web_root(Core& core) {
  // When no resource folder resolves, the relative "site" is used. canonical resolves it against
  // the current directory and fails if it does not exist.
  std::filesystem::path site = "site";
  if (auto resources = resource_dir(core.app())) site = *resources / "site";
  std::error_code error;
  auto root = std::filesystem::canonical(site, error);
  if (error)
    return unexpected("the web office folder " + site.string() + " cannot be used", error.value());
  // set keeps only the first value, so a repeated call cannot change a root that readers already
  // hold.
  core.early().web_root.set(root);
  return {};
}

std::optional<PendingImport> check_import(Core& core) {
  auto user_data = user_data_dir(core.app());
  auto app_data = app_data_dir(core.app());
  if (!user_data || !app_data) return std::nullopt;
  return check_pending_import(core.settings_writer(), *user_data, *app_data);
}

std::optional<std::string> record_last_run(Core& core) {
  auto folder = app_data_dir(core.app());
  if (!folder) return std::nullopt;
  const auto file = *folder / "last-run-version.json";
  std::optional<std::string> previous;
  // A missing or unreadable file leaves previous empty, so a first run reports no What's New.
  if (auto text = read_small_file(file)) previous = previous_version(*text);
  const std::string current = core.context().version.text();
  // The running version is queued for writing whatever was read, so the file on disk may hold the
  // old text until the writer gets to it.
  write_setting_file(core, file, json_text(Json{{"version", current}}) + "\n");
  // Only a different earlier version counts. For example, previous "1.2" with current "1.3"
  // returns "1.2", while the same version or no record returns nullopt.
  if (previous && *previous != current) return previous;
  return std::nullopt;
}

void register_state(Core& core, std::optional<std::string> whats_new,
                    std::optional<PendingImport> import) {
  core.manage_state(std::make_shared<Shell>(std::move(whats_new), std::move(import)));
}

void open_launch_documents(Core& core) {
  // Relative ones lie in the folder the program was started in.
  std::optional<std::string> folder;
  std::error_code error;
  // If the current directory cannot be read, folder stays nullopt.
  if (auto current = std::filesystem::current_path(error); !error) folder = current.string();
  std::vector<std::string> paths = document_paths_from_args(program_args(core.app()), 1, folder);
  {
    // Paths handed over before the Shell existed are taken and cleared under the lock, so each is
    // opened once. They come after the launch arguments.
    auto pending = core.early().pending_open_paths.lock();
    paths.insert(paths.end(), pending->begin(), pending->end());
    pending->clear();
  }
  open_paths_in_thread(core, std::move(paths));
}

void on_second_instance(Core& core, std::vector<std::string> args, std::string cwd) {
  auto paths = document_paths_from_args(args, 1, cwd);
  // A second launch that names documents opens them. One without documents only brings the target
  // window forward, and does nothing before the Shell is registered.
  if (!paths.empty()) return open_paths_in_thread(core, std::move(paths));
  if (!core.shell_state()) return;
  if (auto target = target_window_label(core)) focus_window(core.app(), *target);
}

}  // namespace oz
