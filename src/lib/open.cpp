/*
 * Turns launch arguments and system open-request URLs into lists of supported document paths, and
 * starts the open routine for them. The supported test looks only at the extension of the last
 * path component and never touches the file system. Paths that arrive before the shell state
 * exists are appended to the early list instead, and that list's lock is held while the state is
 * checked.
 */
#include "lib/open.h"

#include <array>

#include "lib/open_paths.h"
#include "lib/state.h"
#include "support/file_url.h"
#include "support/text.h"

namespace oz {

// Trailing slashes are dropped first, so "a.pdf/" counts as "a.pdf". A name with no dot, a dot
// only at its start, or ".." is rejected. For example, "/x/Report.PDF" gives "pdf" and is
// accepted, while "/x/.hwp" is not.
bool is_supported_document(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return false;
  const std::string extension = ascii_lower(name.substr(dot + 1));
  if (!is_valid_utf8(extension)) return false;
  static constexpr std::array<std::string_view, 7> kSupported = {"hwp",  "hwpx", "docx", "odt",
                                                                 "xlsx", "pdf",  "pptx"};
  for (std::string_view supported : kSupported)
    if (extension == supported) return true;
  return false;
}

std::vector<std::string> document_paths_from_args(const std::vector<std::string>& args,
                                                  std::size_t skip,
                                                  const std::optional<std::string>& cwd) {
  std::vector<std::string> paths;
  for (std::size_t i = skip; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Arguments starting with '-' are skipped as options. With cwd "/home/u", the argument "a.hwp"
    // becomes "/home/u/a.hwp". Without cwd, relative paths stay as given.
    if (!arg.empty() && arg.front() == '-') continue;
    std::string path = arg;
    if (cwd && (arg.empty() || arg.front() != '/'))
      path = (std::filesystem::path(*cwd) / arg).string();
    if (is_supported_document(path)) paths.push_back(std::move(path));
  }
  return paths;
}

std::vector<std::string> opened_document_paths(const std::vector<std::string>& urls) {
  std::vector<std::string> paths;
  for (const std::string& url : urls) {
    auto path = file_url_path(url);
    if (path && is_supported_document(*path)) paths.push_back(std::move(*path));
  }
  return paths;
}

// The early list is checked and filled under its own lock, so a path either joins it or goes to a
// thread.
void open_paths_in_thread(Core& core, std::vector<std::string> paths) {
  if (paths.empty()) return;
  {
    auto pending = core.early().pending_open_paths.lock();
    if (!core.shell_state()) {
      pending->insert(pending->end(), paths.begin(), paths.end());
      return;
    }
  }
  spawn_thread(core.app(), "open_paths",
               [&core, paths = std::move(paths)] { open_paths(core, paths, std::nullopt, false); });
}

}  // namespace oz
