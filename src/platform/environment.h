// Folders, arguments, environment, clocks
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace oz {

struct App;  // the running application, defined by the backend

// Each may be nullopt; the GTK backend gives none of the application folders when its identifier
// is empty.
std::optional<std::filesystem::path> resource_dir(App&);
std::optional<std::filesystem::path> app_data_dir(App&);
std::optional<std::filesystem::path> app_log_dir(App&);
std::optional<std::filesystem::path> app_cache_dir(App&);
std::optional<std::filesystem::path> user_data_dir(App&);
std::optional<std::filesystem::path> documents_dir(App&);

std::vector<std::string> program_args(App&);
std::optional<std::string> env_var(App&, const char* name);

// Steady time never jumps, so it suits intervals; wall time follows system clock changes.
std::chrono::steady_clock::time_point monotonic_now(App&);
std::chrono::system_clock::time_point wall_now(App&);

}  // namespace oz
