// Serving the web office's files from the private scheme.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/platform.h"

namespace oz {

// The answer for one request, given the web root (nullptr while it is unset).
SchemeResponse serve_from_root(const std::filesystem::path* web_root, const SchemeRequest& request);

// A plain-text error answer.
SchemeResponse plain_status_response(int status, std::string_view text);
// The answer with the security headers first, then `headers`, then the body.
SchemeResponse finish_response(int status, Headers headers, Bytes body);

extern const std::string_view kContentSecurityPolicy;

}  // namespace oz
