// The import of the earlier edition's export offered in this run.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace oz {

class BackgroundWriter;

struct PendingImport {
  std::filesystem::path export_dir;
  std::string manifest;                         // the manifest file's text, valid UTF-8
  std::optional<std::string> electron_version;  // at most 32 characters
  // Blobs whose bytes went to the page; only these are deleted after a
  // successful import, so that an entry the page skipped keeps its data.
  std::set<std::string> delivered_blobs;
};

// Looks for an export to import, given the user's and the application's data
// folders; an offer is counted in migration-state.json, which `writer` writes.
std::optional<PendingImport> check_pending_import(BackgroundWriter& writer,
                                                  const std::filesystem::path& user_data,
                                                  const std::filesystem::path& app_data);

}  // namespace oz
