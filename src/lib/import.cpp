// The three commands of the import: the first window that asks claims the
// manifest, fetches the blobs it names and reports the outcome.
#include "lib/import.h"

#include <utility>

#include "lib/state.h"
#include "lib/windows.h"
#include "migrate/migration.h"

namespace oz {

namespace {

// Before any window claims the import, no window is the importer.
bool is_import_window(Shell& state, const std::string& label) {
  auto importer = state.import_window.lock();
  return *importer && **importer == label;
}

}  // namespace

// The first window to ask claims the import, and other windows then get null. A caller finds null
// without claiming when nothing is pending. The importer lock is held across the pending lookup,
// so two windows asking at once cannot both claim.
Answer migration_manifest(Core& core, const std::string& label) {
  Shell& state = core.shell();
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

// Only the claiming window may fetch, and only names that is_valid_blob_name accepts. The export
// folder is copied out so the pending lock is not held during the read. The lock is retaken to
// record the delivery, which is skipped if the import ended meanwhile.
Answer migration_blob(Core& core, const std::string& label, const std::string& name) {
  Shell& state = core.shell();
  if (!is_import_window(state, label)) return Rejection{"origin"};
  std::filesystem::path export_dir;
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

// Either outcome takes the pending import, so a second call finds nothing. On success the import
// is finished when the app data folder is known, and the what's-new baseline becomes the recorded
// version, or "0.0.0" when none was recorded.
Answer migration_done(Core& core, const std::string& label, bool ok) {
  App& app = core.app();
  Shell& state = core.shell();
  if (!is_import_window(state, label)) return Json(nullptr);
  std::optional<PendingImport> taken = std::exchange(*state.pending_import.lock(), std::nullopt);
  if (ok) {
    if (taken) {
      if (auto app_data = app_data_dir(app)) finish_import(core.settings_writer(), *app_data, *taken);
      *state.whats_new_since.lock() = taken->electron_version.value_or("0.0.0");
    }
    return Json(nullptr);
  }
  // The import failed: the documents that waited for it open now.
  std::vector<Json> opens;
  // Swapping the queue out empties it, so each queued payload is pushed once, in the order it was
  // queued.
  with_entry(state, label, [&](WindowEntry& entry) { opens.swap(entry.queued_opens); });
  for (const Json& payload : opens) push_to_page(app, label, "open", payload);
  return Json(nullptr);
}

}  // namespace oz
