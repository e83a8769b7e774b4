// Serving the web office's files from the private scheme: plain reads of regular files under the
// web root, with byte ranges and a fixed set of security headers on every answer.
#include "serve/serve.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "support/app_origin.h"
#include "support/files.h"
#include "support/text.h"
#include "support/url.h"

namespace oz {

// Sent on every answer by finish_response: pages may load scripts, styles, images, fonts, workers
// and frames only from their own origin, plus data: and blob: where listed, may compile
// WebAssembly, and may connect to the ipc scheme and ipc.localhost.
const std::string_view kContentSecurityPolicy =
    "default-src 'self'; "
    "script-src 'self' 'wasm-unsafe-eval'; "
    "style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; "
    "font-src 'self' data:; "
    "connect-src 'self' blob: data: ipc: http://ipc.localhost https://ipc.localhost; "
    "worker-src 'self' blob:; "
    "frame-src 'self' blob:; "
    "object-src 'none'; "
    "base-uri 'self'; "
    "form-action 'self'; "
    "frame-ancestors 'self'";

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

// Looked up by a lower-cased extension; an extension not listed gets kOctetStream, and with the
// nosniff header the engine does not guess another type.
constexpr std::pair<std::string_view, std::string_view> kMediaTypes[] = {
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"map", "application/json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"ico", "image/x-icon"},
    {"webp", "image/webp"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"txt", "text/plain; charset=utf-8"},
    {"xml", "application/xml"},
    {"pdf", "application/pdf"},
    {"wasm", "application/wasm"},
    {"webmanifest", "application/manifest+json"},
};

struct UrlParts {
  // nullopt only when the URL has no "://"; such a request then fails the host check and gets 404.
  std::optional<std::string_view> host;
  std::string_view path;  // without query and fragment, still percent-encoded
};

// Takes the URL apart by hand, as the web engine gave it: a URL parser would resolve ".." pieces
// before the checks below could see them.
UrlParts split_url(std::string_view url) {
  UrlParts parts;
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(colon, 3) != "://") return parts;
  std::string_view rest = url.substr(colon + 3);
  std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  parts.host = authority.substr(0, authority.find(':'));
  std::string_view tail = rest.substr(authority_end);
  parts.path = tail.substr(0, tail.find_first_of("?#"));
  return parts;
}

bool is_app_host(std::string_view host) {
  // Also "<scheme>.<host>", as the engine may name the scheme's own host.
  const std::string named = std::string(kAppScheme) + "." + std::string(kAppHost);
  // Compared case-insensitively, so "LOCALHOST" and "ostrel.localhost" both pass; any port was
  // already cut off by split_url.
  return ascii_iequals(host, kAppHost) || ascii_iequals(host, named);
}

// Only the part after the last dot counts: "app.min.JS" gives "js", and "a.tar.gz" gives "gz",
// hence octet stream.
std::string_view media_type(const std::filesystem::path& file) {
  std::string name = file.filename().string();
  std::size_t dot = name.rfind('.');
  // No dot, or a hidden file's leading dot only: no extension.
  if (dot == std::string::npos || dot == 0) return kOctetStream;
  std::string extension = ascii_lower(std::string_view(name).substr(dot + 1));
  for (const auto& [known, type] : kMediaTypes) {
    if (known == extension) return type;
  }
  return kOctetStream;
}

// Decimal digits after an optional "+", fitting in 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  // from_chars takes no sign, so one "+" is stripped here; "-5", "++5", "5x" and values over
  // 2^64-1 all give nullopt.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
};

// The one range the "range" header asks for, or nullopt when the header does not count (absent,
// malformed, another unit, several ranges). The range may still be unsatisfiable.
std::optional<ByteRange> requested_range(const Headers& headers, std::uint64_t size) {
  // Only the first header named "range", in any letter case, is read.
  auto header = std::find_if(headers.begin(), headers.end(),
                             [](const auto& h) { return ascii_iequals(h.first, "range"); });
  if (header == headers.end()) return std::nullopt;
  std::string_view value = header->second;
  for (unsigned char c : value) {
    // A value with control bytes other than tab, or with non-ASCII bytes, is ignored, and the
    // whole file is served.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  std::size_t dash = value.find('-');
  // Several ranges, as in "0-1,5-6", split at the first dash and leave "1,5-6" in last, which
  // parse_number rejects.
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view first = value.substr(0, dash);
  std::string_view last = value.substr(dash + 1);
  // For an empty file default_end is 0 and every start is at least the size, so any range ends as
  // 416.
  std::uint64_t default_end = size == 0 ? 0 : size - 1;

  if (first.empty()) {  // the last n bytes
    auto count = parse_number(last);
    if (!count) return std::nullopt;
    // With size 100: "-30" gives 70-99, "-500" gives 0-99, and "-0" gives 100-99, which the caller
    // answers with 416.
    return ByteRange{*count > size ? 0 : size - *count, default_end};
  }
  auto start = parse_number(first);
  if (!start) return std::nullopt;
  if (last.empty()) return ByteRange{*start, default_end};
  auto end = parse_number(last);
  if (!end) return std::nullopt;
  // An end past the file is cut to the last byte: "0-999" on 100 bytes gives 0-99. A start past it
  // is kept as is for the caller's 416.
  return ByteRange{*start, std::min(*end, default_end)};
}

}  // namespace

SchemeResponse finish_response(int status, Headers headers, Bytes body) {
  SchemeResponse response{status, {}, std::move(body)};
  response.headers.reserve(3 + headers.size());
  // The fixed headers come before the caller's, so every status, errors included, carries them.
  response.headers.emplace_back("Content-Security-Policy", kContentSecurityPolicy);
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.headers.emplace_back("Cache-Control", "no-cache");
  std::move(headers.begin(), headers.end(), std::back_inserter(response.headers));
  return response;
}

SchemeResponse plain_status_response(int status, std::string_view text) {
  return finish_response(status, {{"Content-Type", "text/plain; charset=utf-8"}},
                         Bytes(text.begin(), text.end()));
}

SchemeResponse serve_from_root(const std::filesystem::path* web_root,
                               const SchemeRequest& request) {
  // Every request is answered 500 while no web root is set.
  if (!web_root) return plain_status_response(500, "error");

  UrlParts url = split_url(request.url);
  if (!url.host || !is_app_host(*url.host)) return plain_status_response(404, "not found");

  bool head = request.method == "HEAD";
  if (!head && request.method != "GET") return plain_status_response(405, "method not allowed");

  // An empty path becomes "/" and then "/index.html". Decoding comes before the piece checks, so
  // "%2e%2e" is seen as ".." and refused.
  std::string path = percent_decode(url.path.empty() ? "/" : url.path);
  if (!is_valid_utf8(path) || path.find('\0') != std::string::npos) {
    return plain_status_response(400, "bad request");
  }
  if (path.ends_with('/')) path += "index.html";

  // Every piece is checked before anything on disk is touched.
  std::filesystem::path joined = *web_root;
  std::string_view pieces = path;
  // Example: "/a//./b/" becomes "/a//./b/index.html"; empty and "." pieces are skipped, giving
  // root/a/b/index.html. A piece that is "..", or that holds a backslash or colon, refuses the
  // whole request with 403.
  while (!pieces.empty()) {
    std::size_t slash = std::min(pieces.find('/'), pieces.size());
    std::string_view piece = pieces.substr(0, slash);
    // On the last piece slash equals the size, so the min keeps remove_prefix within the view.
    pieces.remove_prefix(std::min(slash + 1, pieces.size()));
    if (piece.empty() || piece == ".") continue;
    if (piece == ".." || piece.find_first_of("\\:") != std::string_view::npos) {
      return plain_status_response(403, "forbidden");
    }
    joined /= piece;
  }

  std::error_code error;
  // canonical resolves symbolic links and fails for a missing file; because links are resolved,
  // the result is checked against the web root again.
  std::filesystem::path file_path = std::filesystem::canonical(joined, error);
  if (error) return plain_status_response(404, "not found");
  if (!path_is_within(file_path, *web_root)) return plain_status_response(403, "forbidden");

  // Non-blocking, so that opening a FIFO never waits for a writer; the type is checked on the
  // opened file itself.
  auto opened = open_regular_file(file_path, UINT64_MAX);
  if (!opened) return plain_status_response(404, "not found");
  const std::uint64_t size = opened->size;

  // The type comes from the canonical path, so a link is typed by its target's name.
  Headers headers{{"Content-Type", std::string(media_type(file_path))}, {"Accept-Ranges", "bytes"}};
  int status = 200;
  std::uint64_t start = 0;
  std::uint64_t length = size;
  if (auto range = requested_range(request.headers, size)) {
    if (range->start >= size || range->start > range->end) {
      return finish_response(416, {{"Content-Range", "bytes */" + std::to_string(size)}}, {});
    }
    status = 206;
    start = range->start;
    // "bytes=10-19" gives length 10 and "bytes 10-19/100"; the end is already clamped, so start
    // plus length never passes the size.
    length = range->end - range->start + 1;
    headers.emplace_back("Content-Range", "bytes " + std::to_string(range->start) + "-" +
                                              std::to_string(range->end) + "/" +
                                              std::to_string(size));
  }
  // HEAD also gets the length of the body it would have had.
  headers.emplace_back("Content-Length", std::to_string(length));

  SchemeResponse response = finish_response(status, std::move(headers), {});
  // The body is not read here: the opened descriptor moves into a FileBody with offset and length.
  // For HEAD or an empty length no FileBody is attached.
  if (!head && length > 0) {
    response.file = FileBody{std::make_shared<UniqueFd>(std::move(opened->fd)), start, length};
  }
  return response;
}

}  // namespace oz
