// Whole-file reads and writes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace oz {

std::optional<std::string> read_file(const std::filesystem::path& path);
// Creates or replaces the file (mode 0666 before the umask); false on any failure.
bool write_file(const std::filesystem::path& path, std::string_view bytes);
// Creates the folder and its missing parents (mode 0777 before the umask).
bool create_folders(const std::filesystem::path& path);

}  // namespace oz
