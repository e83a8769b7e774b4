/*
 * Maps random tokens to file paths in a table behind a lock, so callers can name a file by token
 * instead of by path. issue_file_token canonicalizes a path and adds a fresh token,
 * rebind_file_token points an existing token at a new path, and path_for_token looks one up.
 * canonical_path resolves through the filesystem when it can, and otherwise builds an absolute
 * path from the text alone.
 */
#include "filesave/file_tokens.h"

#include <unistd.h>

#include <vector>

#include "support/crypto.h"

namespace oz {

namespace {

std::optional<std::string> current_folder() {
  // Starts at 4096 bytes and doubles whenever getcwd reports ERANGE; any other error gives none.
  std::vector<char> buffer(4096);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
    if (errno != ERANGE) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

// The absolute form of a path, made from its text alone.
std::optional<std::string> absolute_text(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::string path = text;
  if (path.front() != '/') {
    auto folder = current_folder();
    if (!folder) return std::nullopt;
    path = *folder + "/" + path;
  }
  // A path that starts with exactly two slashes keeps them, since POSIX leaves a leading "//"
  // implementation-defined; three or more collapse to one.
  const bool two_slashes =
      path.size() >= 2 && path[1] == '/' && (path.size() == 2 || path[2] != '/');
  std::string out = two_slashes ? "/" : "";
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string_view piece(path.data() + at, end - at);
    // Empty pieces from repeated slashes and "." pieces are dropped, so "a/./b//c" under "/w"
    // becomes "/w/a/b/c".
    if (!piece.empty() && piece != ".") out.append("/").append(piece);
    at = end + 1;
  }
  if (out.empty() || out == "/") return two_slashes ? "//" : "/";
  if (path.back() == '/') out += '/';
  return out;
}

}  // namespace

bool is_file_token(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string issue_file_token(FileTokenMap& map, const std::filesystem::path& path) {
  return add_file_token(map, canonical_path(path));
}

std::string add_file_token(FileTokenMap& map, std::filesystem::path canonical) {
  std::string token = random_hex(16);
  (*map.paths.lock())[token] = std::move(canonical);
  return token;
}

void rebind_file_token(FileTokenMap& map, const std::string& token,
                       std::filesystem::path canonical) {
  (*map.paths.lock())[token] = std::move(canonical);
}

std::optional<std::filesystem::path> path_for_token(FileTokenMap& map,
                                                    const std::optional<std::string>& token) {
  if (!token) return std::nullopt;
  auto paths = map.paths.lock();
  auto found = paths->find(*token);
  if (found == paths->end()) return std::nullopt;
  return found->second;
}

std::filesystem::path canonical_path(const std::filesystem::path& path) {
  std::error_code error;
  auto resolved = std::filesystem::canonical(path, error);
  if (!error) return resolved;
  // When canonical fails, for instance for a path that does not exist yet, the text-only absolute
  // form is used, and failing that, the path as given.
  if (auto absolute = absolute_text(path.string())) return *absolute;
  return path;
}

}  // namespace oz
