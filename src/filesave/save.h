// Saving a page's document: the request's header texts, extensions, the save
// panel's proposed name and filter, and the reason codes of failures.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace oz {

// A request header's text: "" when missing or holding any byte but a tab and
// 0x20 to 0x7E; otherwise percent-decoded, read as UTF-8 (invalid bytes
// replaced). Names are matched in any letter case.
std::string header_text(const Headers& headers, std::string_view name);

// "." and the extension of the last path component, lower-cased by Unicode
// rules; "" when it has none ("." and ".." have none; "a." gives ".").
std::string lowercase_extension(const std::filesystem::path& path);

// What follows the last "/" or "\" of a name the page sent.
std::string_view last_name_part(std::string_view name);

// The reason code of a failed file operation: "EEXIST", "EACCES" (also
// EPERM), "ENOENT", or "write-failed".
std::string io_error_code(const Error& error);

Json save_failure(std::string_view reason);

// The save panel's proposed name for the page's x-name: characters no file
// name should hold become "_", at most 160 characters; "document" when that
// leaves no name a file can have ("", "." or "..").
std::string proposed_save_name(std::string_view x_name);

// Writes a new file that must not exist yet (mode 0666 before the umask),
// durably; on failure nothing is left behind.
Result<void> write_new_file(const std::filesystem::path& path, const void* data, std::size_t size);

}  // namespace oz
