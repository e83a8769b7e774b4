// File tokens: the names a page uses for the files shown in its window. A
// page never learns a path; each window keeps its tokens and the canonical
// paths they stand for.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/guarded.h"

namespace oz {

// One window's tokens (32 lower-case hex digits) and the paths they stand for.
struct FileTokenMap {
  Guarded<std::unordered_map<std::string, std::filesystem::path>> paths;
};

// Exactly 32 lower-case hex digits: anything else a page sends is no token.
bool is_file_token(std::string_view text);

// A new token from 16 random bytes for the canonical form of `path`.
std::string issue_file_token(FileTokenMap& map, const std::filesystem::path& path);
// The same for a path already made canonical: no file-system work, so it may
// run while the window registry is locked.
std::string add_file_token(FileTokenMap& map, std::filesystem::path canonical);
// Points an existing token at another path, already made canonical.
void rebind_file_token(FileTokenMap& map, const std::string& token,
                       std::filesystem::path canonical);
// The path a token stands for in this map.
std::optional<std::filesystem::path> path_for_token(FileTokenMap& map,
                                                    const std::optional<std::string>& token);

// Links resolved when the file exists; else the absolute form made without
// the file system (repeated "/" and "." dropped, ".." kept, a trailing "/"
// kept, exactly two leading "/" kept); else the path as given.
std::filesystem::path canonical_path(const std::filesystem::path& path);

}  // namespace oz
