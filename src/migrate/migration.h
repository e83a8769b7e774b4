// The one-time import of the earlier edition's export: the export folder and
// its manifest, the offer count in migration-state.json, the blobs handed to
// the page and the end of an import.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "migrate/pending_import.h"
#include "platform/platform.h"
#include "support/files.h"

namespace oz {

using Json = nlohmann::json;

inline constexpr std::uint64_t kMaxManifestBytes = 8 * 1024 * 1024;
inline constexpr std::uint64_t kMaxBlobBytes = 300 * 1024 * 1024;
inline constexpr std::uint64_t kMaxImportOffers = 3;
inline constexpr std::size_t kMaxRecentEntries = 64;
inline constexpr std::size_t kMaxDraftEntries = 2000;

// "Ostrel/migration/electron-export" in the user's data folder.
std::filesystem::path export_folder(const std::filesystem::path& user_data);
// The name the export folder gets once imported.
inline constexpr std::string_view kImportedFolderName = "electron-export.imported";

// The content of migration-state.json in the data folder, as `writer` last
// had it written; a missing, unreadable or invalid file, or one that holds no
// object, is an empty object.
Json read_migration_state(const BackgroundWriter& writer, const std::filesystem::path& app_data);
// Hands it to `writer` (compact, keys sorted, a line feed after); a failure
// is only logged.
void write_migration_state(BackgroundWriter& writer, const std::filesystem::path& app_data,
                           const Json& state);

// 4 to 64 bytes of ASCII letters, digits, "-", "." and "_", ending in ".bin",
// without "..".
bool is_valid_blob_name(std::string_view name);
bool validate_export_drafts(const Json& drafts);
bool validate_export_manifest(const Json& manifest);
// The first 32 characters of the manifest's "electronVersion" when it is a text.
std::optional<std::string> electron_version_text(const Json* value);

// The bytes of the blob `name` of the export, or the code of the first check
// that failed: "none", "path", "size" or "read". It reads files: never on the
// main thread.
Result<SealedBytes> read_export_blob(const std::filesystem::path& export_dir,
                                     const std::string& name);

// After a successful import: records it in migration-state.json of
// `app_data`, deletes the blobs that reached the page and renames the export
// folder to kImportedFolderName.
void finish_import(BackgroundWriter& writer, const std::filesystem::path& app_data,
                   const PendingImport& import);

}  // namespace oz
