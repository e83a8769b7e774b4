/*
 * Maps a parsed URL to a local path, refusing opaque paths and any host other than none, empty or
 * localhost.
 */
#include "support/file_url.h"

#include "support/url.h"

namespace oz {

std::optional<std::string> file_url_path(std::string_view text) {
  auto url = parse_url(text);
  if (!url || url->opaque_path) return std::nullopt;
  if (url->host && !url->host->empty() && *url->host != "localhost") return std::nullopt;
  std::string path;
  for (const std::string& segment : url->path_segments()) path += "/" + percent_decode(segment);
  // A URL with no path segments names the root.
  if (path.empty()) path = "/";
  return path;
}

}  // namespace oz
