// The export's blobs, read for the page, and the end of a successful import.
#include "migrate/migration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "support/background_writer.h"
#include "support/files.h"
#include "support/unique_fd.h"

namespace oz {

namespace {

namespace fs = std::filesystem;

Error code(const char* text) { return Error{text}; }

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

}  // namespace

void finish_import(BackgroundWriter& writer, const fs::path& app_data,
                   const PendingImport& import) {
  Json state = read_migration_state(writer, app_data);
  state["done"] = true;
  state["from"] = "electron";
  state["electronVersion"] =
      import.electron_version ? Json(*import.electron_version) : Json(nullptr);
  write_migration_state(writer, app_data, state);
  remove_delivered_blobs(import.export_dir, import.delivered_blobs);
  std::error_code ignored;
  fs::rename(import.export_dir, import.export_dir.parent_path() / kImportedFolderName, ignored);
}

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

}  // namespace oz
