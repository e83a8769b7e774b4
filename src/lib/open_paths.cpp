// The open routine: validates each path, recognises documents already open,
// reads the file, picks a reusable window or makes one, keeps the bytes for
// the page, gives the window a file token and sends the page "open".
#include "lib/open_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "filesave/file_tokens.h"
#include "lib/open.h"
#include "lib/state.h"
#include "lib/windows.h"
#include "support/files.h"
#include "support/text.h"

namespace oz {

namespace {

constexpr auto kPendingOpenFresh = std::chrono::milliseconds(15000);
constexpr const char* kTooLargeMessage = "파일이 너무 커서 열 수 없습니다.";
constexpr const char* kTooLargeDetail = "1GB 이하의 파일만 열 수 있습니다.";
constexpr const char* kCannotOpenMessage = "파일을 열 수 없습니다.";

std::mutex routine_mutex;
OpenRoutine& testing_routine() {
  static OpenRoutine routine;
  return routine;
}

bool is_window_reusable(App& app, const WindowEntry& entry) {
  return !entry.has_document && !is_pending_open_fresh(app, entry.pending_open);
}

// What the already-open test needs of one window, taken under the registry
// lock and examined after it, since comparing paths asks the file system.
struct OpenWindow {
  std::string label;
  std::optional<std::filesystem::path> pending_path;  // of a fresh pending open
  std::shared_ptr<FileTokenMap> tokens;
  std::optional<std::string> doc_token;
};

// The file one path names, as far as it can be examined now.
struct FileIdentity {
  dev_t device;
  ino_t inode;

  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_now(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

// Whether two canonical paths name one file: the same device and inode when
// both can be examined now (`a_now` was just taken), else the same bytes. No
// identity is ever kept, since a save replaces the file and its inode.
bool names_one_file(const std::filesystem::path& a, const std::optional<FileIdentity>& a_now,
                    const std::filesystem::path& b) {
  if (a.native() == b.native()) return true;
  if (!a_now) return false;
  const auto b_now = identity_now(b);
  return b_now && *a_now == *b_now;
}

// The window that shows (or is being sent) the file at this canonical path.
std::optional<std::string> window_showing(App& app, Shell& state,
                                          const std::filesystem::path& canonical) {
  std::vector<OpenWindow> windows;
  {
    auto registry = state.windows.lock();
    for (const auto& [label, entry] : *registry) {
      if (is_pending_open_fresh(app, entry.pending_open)) {
        windows.push_back({label, entry.pending_open->path_key, nullptr, std::nullopt});
      } else if (entry.doc_token) {
        windows.push_back({label, std::nullopt, entry.tokens, entry.doc_token});
      }
    }
  }
  const auto now = identity_now(canonical);
  for (const OpenWindow& window : windows) {
    auto path = window.pending_path ? window.pending_path
                                    : path_for_token(*window.tokens, window.doc_token);
    if (path && names_one_file(canonical, now, *path)) return window.label;
  }
  return std::nullopt;
}

// The target when it may take a document, else the reusable window whose
// label comes first in byte order.
std::optional<std::string> reusable_window(App& app, Shell& state,
                                           const std::optional<std::string>& target) {
  auto registry = state.windows.lock();
  if (target) {
    WindowEntry* entry = find_entry(*registry, *target);
    if (entry && is_window_reusable(app, *entry)) return *target;
  }
  for (const auto& [label, entry] : *registry) {  // a std::map: labels in byte order
    if (is_window_reusable(app, entry)) return label;
  }
  return std::nullopt;
}

// Hands a registered document to its window: a token, the pending open, and
// the "open" payload pushed or queued. False when the window is gone.
bool send_to_window(App& app, Shell& state, const std::string& label, std::uint64_t id,
                    const std::string& name, const std::filesystem::path& canonical) {
  Json payload;
  bool push_now = false;
  const bool found = with_entry(state, label, [&](WindowEntry& entry) {
    std::string token = add_file_token(*entry.tokens, canonical);
    entry.pending_open = PendingOpen{canonical.string(), token, monotonic_now(app)};
    payload = Json{{"id", id}, {"name", name}, {"token", token}};
    push_now = entry.loaded && !holds_for_import(state, label, entry.load_generation);
    if (!push_now) entry.queued_opens.push_back(payload);
  });
  if (!found) return false;
  set_document_title(app, label, name);
  if (push_now) push_to_page(app, label, "open", payload);
  return true;
}

// A path the routine takes at all: absolute, a supported document, no NUL
// byte (which would end the path early at the file system).
bool is_valid_request(const std::string& path) {
  return !path.empty() && path.front() == '/' && path.find('\0') == std::string::npos &&
         is_supported_document(path);
}

}  // namespace

std::string file_name_of(const std::filesystem::path& path) {
  return utf8_lossy(path.filename().string());
}

bool is_pending_open_fresh(App& app, const std::optional<PendingOpen>& pending) {
  // Whole milliseconds: 14,999 are fresh, 15,000 are not.
  return pending && std::chrono::duration_cast<std::chrono::milliseconds>(
                        monotonic_now(app) - pending->sent_at) < kPendingOpenFresh;
}

void set_open_routine_for_testing(OpenRoutine routine) {
  std::lock_guard lock(routine_mutex);
  testing_routine() = std::move(routine);
}

std::string_view read_failure_code(const Error& error) {
  if (error.code == kNotRegularFile) return "not-file";
  if (error.code == kFileTooLarge) return "too-large";
  return "unreadable";
}

Result<ReadDocument> read_document_file(const std::filesystem::path& path) {
  auto file = open_regular_file(path, kLargestDocument);
  OZ_RETURN_IF_FAILED(file);
  // The path a save will write is the one of the file whose bytes are read,
  // however links change meanwhile.
  auto canonical = path_of_open_file(file->fd.get());
  OZ_RETURN_IF_FAILED(canonical);
  // Never more than the size checked above, however the file grows meanwhile.
  auto bytes = SealedBytes::read_file(file->fd.get(), file->size);
  if (!bytes) return unexpected(bytes.error().text, EIO);
  return ReadDocument{file_name_of(path), std::move(*canonical), std::move(*bytes)};
}

std::uint64_t register_document(Core& core, const std::string& label, std::string name,
                                SealedBytes bytes) {
  Shell& state = core.shell();
  const std::uint64_t id = state.next_document_id.fetch_add(1);
  (*state.documents.lock())[id] = DocumentEntry{label, std::move(name), std::move(bytes)};
  return id;
}

void show_message_box(App& app, const std::string& message, const std::string& detail,
                      AlertLevel level) {
  native_alert(app, std::string(kWindowTitle), message + "\n" + detail, level);
}

OpenOutcome open_paths(Core& core, const std::vector<std::string>& paths,
                       const std::optional<std::string>& target, bool silent) {
  OpenRoutine routine;
  {
    std::lock_guard lock(routine_mutex);
    routine = testing_routine();
  }
  if (routine) return routine(core, paths, target, silent);

  App& app = core.app();
  Shell& state = core.shell();
  auto open_lock = state.open_lock.lock();  // held for the whole request
  OpenOutcome outcome;
  std::vector<std::filesystem::path> seen;  // canonical paths
  bool too_large = false;

  for (const std::string& path : paths) {
    if (!is_valid_request(path)) {
      ++outcome.failed;
      continue;
    }
    const std::filesystem::path canonical = canonical_path(path);
    const auto now = identity_now(canonical);
    if (std::any_of(seen.begin(), seen.end(), [&](const std::filesystem::path& earlier) {
          return names_one_file(canonical, now, earlier);
        })) {
      continue;
    }
    seen.push_back(canonical);

    if (auto showing = window_showing(app, state, canonical)) {
      focus_window(app, *showing);
      ++outcome.focused;
      continue;
    }

    auto document = read_document_file(path);
    if (!document) {
      ++outcome.failed;
      too_large = too_large || read_failure_code(document.error()) == "too-large";
      continue;
    }

    std::optional<std::string> label = reusable_window(app, state, target);
    if (!label) {
      auto created = create_document_window(core);
      if (!created) {
        ++outcome.failed;
        continue;
      }
      label = std::move(*created);
    }

    const std::string name = document->name;
    const std::uint64_t id = register_document(core, *label, name, std::move(document->bytes));
    if (!send_to_window(app, state, *label, id, name, document->path)) {
      // The window went meanwhile: nobody will ever fetch the bytes.
      state.documents.lock()->erase(id);
    }
    focus_window(app, *label);
    ++outcome.opened;
  }

  if (!silent && outcome.failed > 0) {
    std::string message = too_large ? kTooLargeMessage : kCannotOpenMessage;
    std::string detail = too_large ? kTooLargeDetail : "";
    spawn_thread(app, "message_box", [&app, message, detail] {
      show_message_box(app, message, detail, AlertLevel::warning);
    });
  }
  return outcome;
}

}  // namespace oz
