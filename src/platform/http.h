// HTTP (blocking; any thread but the main thread)
//
// Only http and https URLs are fetched, whatever a setting says, and TLS
// peers are always verified. Plain http is refused unless the request allows
// it, and then only for the host 127.0.0.1 (test servers). A URL is read by
// the rules browsers follow and goes out exactly as read; one with a user
// name or password is refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/commands.h"

namespace oz {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;  // one with an empty value is not sent, nor the client's own of that name
  std::optional<std::string> body;  // sent as is, with the headers given
  // The whole request, connection included; none: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // Fails when no byte arrived for this long; none: no limit.
  std::optional<std::chrono::seconds> stall_limit;
  // A longer body fails the request; an announced length over it fails it
  // before the body is read.
  std::uint64_t max_body = 16u << 20;
  bool follow_redirects = false;
  bool allow_loopback_http = false;
  // When set, each piece of the body is handed here as it arrives, with the
  // answer's status and the total length when the server gave one, and the
  // answer's body stays empty; returning false ends the request with an error.
  std::function<bool(long status, std::string_view piece, std::optional<std::uint64_t> total)>
      on_piece;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Any status is an answer; only a transport failure, a refused URL, a
// time-out, a stall or a body over the limit is an error.
Result<HttpResponse> http_request(const HttpRequest& request);
// GET with "Accept: application/json"; a status of 300 or above, a body over
// 1 MiB or a body that is not JSON is an error.
Result<Json> http_get_json(const std::string& url, std::chrono::milliseconds timeout,
                           bool allow_loopback_http = false);
// POST of an application/x-www-form-urlencoded body, fields in their order;
// with `accept_json` the "Accept: application/json" header is sent and the
// answer must be JSON with a status below 300 (null otherwise, and no
// "Accept" header goes out). A status of 400 or above or a body over 1 MiB is
// an error.
Result<Json> http_post_form(const std::string& url,
                            const std::vector<std::pair<std::string, std::string>>& fields,
                            bool accept_json, std::chrono::milliseconds timeout,
                            bool allow_loopback_http = false);

}  // namespace oz
