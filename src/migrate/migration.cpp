// The three commands of the import: the first window that asks claims the
// manifest, fetches the blobs it names and reports the outcome.
#include "migrate/migration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "lib/state.h"
#include "lib/windows.h"
#include "support/background_writer.h"
#include "support/files.h"
#include "support/unique_fd.h"

namespace oz {

namespace {

namespace fs = std::filesystem;

Error code(const char* text) { return Error{text}; }

bool is_import_window(Shell& state, const std::string& label) {
  auto importer = state.import_window.lock();
  return *importer && **importer == label;
}

// Deletes the blobs that reached the page and then the folder "blobs" when
// nothing else is left in it. Links are removed, never followed.
void remove_delivered_blobs(const fs::path& export_dir, const std::set<std::string>& delivered) {
  const fs::path blobs = export_dir / "blobs";
  UniqueFd folder(::open(blobs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return;
  for (const std::string& name : delivered) ::unlinkat(folder.get(), name.c_str(), 0);
  folder.reset();
  ::rmdir(blobs.c_str());  // fails while a blob the page did not take is still there
}

// Marks the import done, clears the export's blobs away and renames the folder.
void finish_import(App& app, const PendingImport& import) {
  auto app_data = app_data_dir(app);
  if (!app_data) return;
  BackgroundWriter& writer = settings_writer(app);
  Json state = read_migration_state(writer, *app_data);
  state["done"] = true;
  state["from"] = "electron";
  state["electronVersion"] =
      import.electron_version ? Json(*import.electron_version) : Json(nullptr);
  write_migration_state(writer, *app_data, state);
  remove_delivered_blobs(import.export_dir, import.delivered_blobs);
  std::error_code ignored;
  fs::rename(import.export_dir, import.export_dir.parent_path() / kImportedFolderName, ignored);
}

}  // namespace

Result<SealedBytes> read_export_blob(const fs::path& export_dir, const std::string& name) {
  std::error_code error;
  const fs::path blobs = fs::canonical(export_dir / "blobs", error);
  if (error) return unexpected(code("none"));
  const fs::path path = fs::canonical(blobs / name, error);
  if (error) return unexpected(code("none"));
  if (!path_is_within(path, blobs)) return unexpected(code("path"));
  // The look before the open keeps devices and pipes unopened; the open file
  // is checked again, so what is read is what was looked at.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return unexpected(code("none"));
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kMaxBlobBytes)
    return unexpected(code("size"));
  auto file = open_regular_file(path, kMaxBlobBytes);
  if (!file) {
    const int why = file.error().code;
    return unexpected(code(why == kNotRegularFile || why == kFileTooLarge ? "size" : "read"));
  }
  // The kernel moves the bytes into a sealed memory file, which the page's
  // process maps: they never pass through this process's memory.
  auto bytes = SealedBytes::read_file(file->fd.get(), file->size);
  if (!bytes) return unexpected(code("read"));
  return bytes;
}

Answer migration_manifest(App& app, const std::string& label) {
  Shell& state = shell(app);
  auto importer = state.import_window.lock();
  if (*importer && **importer != label) return Json(nullptr);
  std::string manifest;
  {
    auto pending = state.pending_import.lock();
    if (!*pending) return Json(nullptr);
    manifest = (*pending)->manifest;
  }
  *importer = label;
  return Json(std::move(manifest));
}

Answer migration_blob(App& app, const std::string& label, const std::string& name) {
  Shell& state = shell(app);
  if (!is_import_window(state, label)) return Rejection{"origin"};
  fs::path export_dir;
  {
    auto pending = state.pending_import.lock();
    if (!*pending) return Rejection{"none"};
    export_dir = (*pending)->export_dir;
  }
  if (!is_valid_blob_name(name)) return Rejection{"name"};
  auto bytes = read_export_blob(export_dir, name);
  if (!bytes) return Rejection{bytes.error().text};
  if (auto pending = state.pending_import.lock(); *pending)
    (*pending)->delivered_blobs.insert(name);
  return std::move(*bytes);
}

Answer migration_done(App& app, const std::string& label, bool ok) {
  Shell& state = shell(app);
  if (!is_import_window(state, label)) return Json(nullptr);
  std::optional<PendingImport> taken = std::exchange(*state.pending_import.lock(), std::nullopt);
  if (ok) {
    if (taken) {
      finish_import(app, *taken);
      *state.whats_new_since.lock() = taken->electron_version.value_or("0.0.0");
    }
    return Json(nullptr);
  }
  // The import failed: the documents that waited for it open now.
  std::vector<Json> opens;
  {
    auto windows = state.windows.lock();
    if (WindowEntry* entry = find_entry(*windows, label)) opens.swap(entry->queued_opens);
  }
  for (const Json& payload : opens) push_to_page(app, label, "open", payload);
  return Json(nullptr);
}

}  // namespace oz
