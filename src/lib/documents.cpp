/*
 * Serves the page's document commands for one window, each keyed by the window's label: handing
 * out the bytes the open routine registered, recording what the page reports it shows, and saving,
 * saving as and picking files. Saves find their target through the window's file-token map, so the
 * page names a file only by a token it was given, never by a path. A plain save whose token the
 * map does not know ends before any file is touched. Picking one file registers its bytes and adds
 * a token directly, while picking several goes through the shared open routine.
 */
#include "lib/documents.h"

#include <sys/stat.h>

#include "filesave/file_tokens.h"
#include "filesave/save.h"
#include "lib/open.h"
#include "lib/open_paths.h"
#include "lib/state.h"
#include "lib/windows.h"
#include "support/files.h"
#include "support/text.h"
#include "support/unicode.h"

namespace oz {

namespace {

// The length limit passed to first_scalars when a reported document name becomes the window title.
constexpr std::size_t kLongestTitleName = 200;
constexpr const char* kSaveAsTitle = "다른 이름으로 저장";

// An absent or malformed x-token header becomes no token rather than text, so path_for_token never
// sees a string that is_file_token rejected.
std::optional<std::string> request_token(const Headers& headers) {
  std::string token = header_text(headers, "x-token");
  if (!is_file_token(token)) return std::nullopt;
  return token;
}

}  // namespace

// The shared map pointer is copied out under with_entry. A label with no entry gets a fresh empty
// map, which finds no path for any token, and whatever is added to it is dropped with it.
std::shared_ptr<FileTokenMap> window_token_map(Shell& shell, const std::string& label) {
  auto tokens = with_entry(shell, label, [](WindowEntry& entry) { return entry.tokens; });
  return tokens ? *tokens : std::make_shared<FileTokenMap>();
}

// One-shot: the bytes are moved out and the entry erased under the documents lock, so a second
// call with the same id answers "none", as does a call from a window other than the one the
// document was registered for.
Answer open_document_bytes(Core& core, const std::string& label, std::uint64_t id) {
  auto documents = core.shell().documents.lock();
  auto found = documents->find(id);
  if (found == documents->end() || found->second.label != label) return Rejection{"none"};
  SealedBytes bytes = std::move(found->second.bytes);
  documents->erase(found);
  return bytes;
}

// A token counts only when is_file_token accepts it. Reporting a document whose token matches the
// pending open clears that pending open, and the name becomes the title. Reporting no document
// blanks the title unless an open sent within the fresh period is still pending, so an empty page
// that has not yet received its document keeps the title that send_to_window set.
void report_document_state(Core& core, const std::string& label, bool has_document,
                           const std::string& name, const std::optional<std::string>& token) {
  App& app = core.app();
  Shell& state = core.shell();
  std::optional<std::string> reported;
  if (token && is_file_token(*token)) reported = token;
  // The new title; none when the window is gone or a document is on its way.
  std::optional<std::string> title;
  with_entry(state, label, [&](WindowEntry& entry) {
    entry.has_document = has_document;
    entry.doc_token = reported;
    if (has_document) {
      if (entry.pending_open && reported && entry.pending_open->token == *reported) {
        entry.pending_open.reset();
      }
      title = std::string(first_scalars(name, kLongestTitleName));
    } else if (!is_pending_open_fresh(app, entry.pending_open)) {
      title = "";
    }
  });
  if (title) set_document_title(app, label, *title);
}

// Checks run before any file access: the body must be raw bytes, the token must map to a path, and
// the size must be from 1 to kLargestDocument bytes.
Json save_document(Core& core, const CommandRequest& request) {
  const auto* body = std::get_if<RawBody>(&request.args);
  if (body == nullptr) return save_failure("bridge");
  const auto token = request_token(body->headers);
  auto map = window_token_map(core.shell(), request.webview);
  auto path = path_for_token(*map, token);
  if (!path) return save_failure("unknown-token");
  if (body->bytes.size == 0) return save_failure("empty");
  if (body->bytes.size > kLargestDocument) return save_failure("too-large");
  const std::string x_name = header_text(body->headers, "x-name");
  // Extensions are compared lowercase, so x-name "a.HWP" may overwrite "/d/b.hwp", while "a.pdf"
  // against the same file fails with ext-mismatch.
  if (lowercase_extension(std::string(last_name_part(x_name))) != lowercase_extension(*path)) {
    return save_failure("ext-mismatch");
  }
  // A missing file is not an error, since the write creates it; any other stat failure is answered
  // with its errno code. An existing file with none of the three write bits (for example mode
  // 0444) is refused as EACCES instead of being replaced.
  struct stat info {};
  if (::stat(path->c_str(), &info) != 0) {
    if (errno != ENOENT) return save_failure(io_error_code(errno_error("stat")));
  } else if ((info.st_mode & 0222) == 0) {
    return save_failure("EACCES");
  }
  auto written = write_file_atomically(*path, body->bytes.data, body->bytes.size);
  if (!written) return save_failure(io_error_code(written.error()));
  // No token is returned, since the request's token already maps to this path.
  return Json{{"ok", true}, {"name", file_name_of(*path)}};
}

// The dialog starts in the folder of the file the token names, else the documents folder, else "."
// and proposes a name derived from x-name. With x-copy-only "1" the bytes go to a new file and no
// token changes; otherwise the file is written atomically and the answer carries a token for the
// chosen path.
Json save_document_as(Core& core, const CommandRequest& request) {
  App& app = core.app();
  const auto* body = std::get_if<RawBody>(&request.args);
  if (body == nullptr) return save_failure("bridge");
  const auto token = request_token(body->headers);
  const std::string x_name = header_text(body->headers, "x-name");
  const bool copy_only = header_text(body->headers, "x-copy-only") == "1";
  if (body->bytes.size == 0) return save_failure("empty");

  std::filesystem::path start = documents_dir(app).value_or(".");
  auto map = window_token_map(core.shell(), request.webview);
  auto current = path_for_token(*map, token);
  if (current && !current->parent_path().empty()) start = current->parent_path();

  DialogOptions options;
  options.title = kSaveAsTitle;
  options.parent = request.webview;
  if (!start.empty()) options.start_folder = start;
  options.file_name = proposed_save_name(x_name);
  // The extension includes its dot: for "report.hwpx" it is ".hwpx", so the filter is labelled
  // "HWPX" and matches "hwpx". A lone "." or no extension adds no filter.
  const std::string extension = lowercase_extension(*options.file_name);
  if (extension.size() > 1) {
    options.filters.push_back({unicode_upper(extension.substr(1)), {extension.substr(1)}});
  }
  auto chosen = native_save_dialog(app, options);
  if (!chosen) return save_failure("cancelled");
  if (body->bytes.size > kLargestDocument) return save_failure("too-large");

  if (copy_only) {
    // An EEXIST failure is answered as "already-exists". A copy leaves the window's tokens
    // untouched, so later plain saves still go to the original file.
    auto written = write_new_file(*chosen, body->bytes.data, body->bytes.size);
    if (!written) {
      return save_failure(written.error().code == EEXIST ? "already-exists"
                                                         : io_error_code(written.error()));
    }
    return Json{{"ok", true}, {"name", file_name_of(*chosen)}};
  }
  auto written = write_file_atomically(*chosen, body->bytes.data, body->bytes.size);
  if (!written) return save_failure(io_error_code(written.error()));
  std::string answered;
  // Only a request whose token already named a file rebinds that token, to the canonical chosen
  // path, so the page's token stays valid and its next plain save writes the new file. Any other
  // request gets a token of its own.
  if (token && current) {
    rebind_file_token(*map, *token, canonical_path(*chosen));
    answered = *token;
  } else {
    answered = issue_file_token(*map, *chosen);
  }
  return Json{{"ok", true}, {"name", file_name_of(*chosen)}, {"token", answered}};
}

// Loads one file into this window without the open routine: the bytes are registered for
// open_document_bytes, and a token for the canonical path read_document_file returned is added to
// the window's map. No other window is searched and no open payload is queued; the answer carries
// the id the page fetches with.
Json pick_document(Core& core, const std::string& label) {
  DialogOptions options;
  options.parent = label;
  auto chosen = native_open_dialog(core.app(), options);
  if (!chosen) return save_failure("cancelled");
  if (!is_supported_document(chosen->string())) return save_failure("unsupported");
  auto document = read_document_file(*chosen);
  if (!document) return save_failure("unreadable");
  const std::uint64_t id =
      register_document(core, label, document->name, std::move(document->bytes));
  const std::string token = add_file_token(*window_token_map(core.shell(), label), document->path);
  return Json{{"ok", true}, {"id", id}, {"name", document->name}, {"token", token}};
}

// Unsupported picks are dropped first, and only when none is left is the answer "unsupported".
// open_paths runs with this window as target and silent set, so failures come back as counts
// instead of a message box. ok is true once anything opened or was focused: opened 0, focused 1,
// failed 2 still answers ok.
Json pick_documents(Core& core, const std::string& label) {
  DialogOptions options;
  options.parent = label;
  auto chosen = native_open_many_dialog(core.app(), options);
  if (chosen.empty()) return save_failure("cancelled");
  std::vector<std::string> paths;
  for (const auto& path : chosen) {
    if (is_supported_document(path.string())) paths.push_back(path.string());
  }
  if (paths.empty()) return save_failure("unsupported");
  OpenOutcome outcome = open_paths(core, paths, label, true);
  const bool ok = outcome.opened + outcome.focused > 0;
  return Json{{"ok", ok},
              {"reason", ok ? "" : "unreadable"},
              {"opened", outcome.opened},
              {"focused", outcome.focused},
              {"failed", outcome.failed}};
}

}  // namespace oz
