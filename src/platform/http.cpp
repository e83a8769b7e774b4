// The blocking HTTP client, on libcurl; the same for every backend.
#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "platform/platform.h"
#include "support/json_text.h"
#include "support/text.h"
#include "support/url.h"

namespace oz {

namespace {

struct Transfer {
  const HttpRequest* request = nullptr;
  CURL* curl = nullptr;
  HttpResponse response;
  std::uint64_t received = 0;
  bool too_large = false;
  bool stopped = false;
};

std::size_t on_body(char* data, std::size_t, std::size_t size, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.received + size > transfer.request->max_body) {
    transfer.too_large = true;
    return 0;
  }
  transfer.received += size;
  if (!transfer.request->on_piece) {
    transfer.response.body.append(data, size);
    return size;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  std::optional<std::uint64_t> total;
  if (length >= 0) total = static_cast<std::uint64_t>(length);
  long status = 0;
  curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
  if (!transfer.request->on_piece(status, std::string_view(data, size), total)) {
    transfer.stopped = true;
    return 0;
  }
  return size;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string value(text);
  curl_free(text);
  return value;
}

// The request's URL as the client gets it: our own reading, written out
// again, and refused unless the client reads the same scheme, host and port
// from that text. Only http and https; plain http only where the request
// allows it, for 127.0.0.1. No user name or password: the client would send
// them as credentials.
Result<CurlUrl> checked_url(const HttpRequest& request) {
  auto url = parse_url(request.url);
  if (!url) return unexpected("the address is not a URL");
  const bool allowed =
      url->scheme == "https" ||
      (url->scheme == "http" && request.allow_loopback_http && url->host == "127.0.0.1");
  if (!allowed) return unexpected("the address must use https");
  if (!url->username.empty() || !url->password.empty())
    return unexpected("the address must not hold a user name or password");

  CurlUrl handle(curl_url());
  if (!handle) return unexpected("the HTTP client ran out of memory");
  if (curl_url_set(handle.get(), CURLUPART_URL, url->href().c_str(), 0) != CURLUE_OK)
    return unexpected("the HTTP client cannot read the address");
  const auto scheme = url_part(handle.get(), CURLUPART_SCHEME);
  const auto host = url_part(handle.get(), CURLUPART_HOST);
  const auto port = url_part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  const std::uint16_t checked_port = url->port.value_or(default_port(url->scheme).value_or(0));
  if (scheme != url->scheme || !host || !ascii_iequals(*host, url->host.value_or("")) ||
      port != std::to_string(checked_port) || url_part(handle.get(), CURLUPART_USER) ||
      url_part(handle.get(), CURLUPART_PASSWORD)) {
    return unexpected("the HTTP client reads the address differently");
  }
  return handle;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

Result<HttpResponse> http_request(const HttpRequest& request) {
  static std::once_flag global;
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto url = checked_url(request);
  OZ_RETURN_IF_FAILED(url);

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return unexpected("the HTTP client could not be made");
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    // "Name:" with nothing after it keeps the client from sending its own.
    std::string line = value.empty() ? name + ":" : name + ": " + value;
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return unexpected("the HTTP client ran out of memory");
    static_cast<void>(headers.release());
    headers.reset(grown);
  }

  Transfer transfer;
  transfer.request = &request;
  transfer.curl = curl.get();
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_CURLU, url->get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "ostrel-zorada");
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (request.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (request.timeout) {
    // libcurl counts whole milliseconds and can end a transfer up to one of
    // them before its time-out; one more lets no request end early.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()) + 1);
  }
  if (request.stall_limit) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_limit->count()));
  }
  // An announced length over the limit fails before the body is read.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(std::min<std::uint64_t>(request.max_body, INT64_MAX)));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  CURLcode code = curl_easy_perform(c);
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED)
    return unexpected("the answer is too large");
  if (transfer.stopped) return unexpected("the transfer was stopped");
  if (code != CURLE_OK) return unexpected(curl_easy_strerror(code));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  return std::move(transfer.response);
}

namespace {

// What the two small calls take in at most: a provider's documents are a few kilobytes.
constexpr std::uint64_t kSmallAnswerLimit = 1u << 20;

Result<Json> json_answer(Result<HttpResponse> answer, bool expect_json) {
  OZ_RETURN_IF_FAILED(answer);
  // A JSON answer is a 2xx one: a redirect is never followed, nor read as the answer.
  const long failing = expect_json ? 300 : 400;
  if (answer->status >= failing) return unexpected("HTTP status " + std::to_string(answer->status));
  if (!expect_json) return Json(nullptr);
  auto parsed = parse_json(answer->body);
  if (!parsed) return unexpected("the answer is not JSON");
  return std::move(*parsed);
}

}  // namespace

Result<Json> http_get_json(const std::string& url, std::chrono::milliseconds timeout,
                           bool allow_loopback_http) {
  HttpRequest request;
  request.url = url;
  request.headers = {{"Accept", "application/json"}};
  request.timeout = timeout;
  request.max_body = kSmallAnswerLimit;
  request.allow_loopback_http = allow_loopback_http;
  return json_answer(http_request(request), true);
}

Result<Json> http_post_form(const std::string& url,
                            const std::vector<std::pair<std::string, std::string>>& fields,
                            bool accept_json, std::chrono::milliseconds timeout,
                            bool allow_loopback_http) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.headers.emplace_back("Accept", accept_json ? "application/json" : "");
  request.body = form_urlencode(fields);
  request.timeout = timeout;
  request.max_body = kSmallAnswerLimit;
  request.allow_loopback_http = allow_loopback_http;
  return json_answer(http_request(request), accept_json);
}

}  // namespace oz
