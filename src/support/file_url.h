// The local path a URL of an open-documents request or a drop stands for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace oz {

// "/" followed by the URL's path segments, each percent-decoded to bytes
// ("%2F" too), joined by "/". None for a URL that does not parse, has no
// hierarchical path, or names a host other than "localhost". The scheme is
// not looked at.
std::optional<std::string> file_url_path(std::string_view url);

}  // namespace oz
