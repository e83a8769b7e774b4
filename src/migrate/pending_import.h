// The import of the earlier edition's export offered in this run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace oz {

struct PendingImport {
  std::filesystem::path export_dir;
  std::string manifest;
  std::string electron_version;
};

// Looks for an export to import, given the user's and the application's data folders.
std::optional<PendingImport> check_pending_import(const std::filesystem::path& user_data,
                                                  const std::filesystem::path& app_data);

}  // namespace oz
