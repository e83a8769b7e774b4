// The private scheme of the WebKitGTK backend: registers it (secure, CORS
// enabled) and turns each WebKit scheme request into a SchemeRequest for the
// registered handler, whose answer, from any thread, finishes the request on
// the main thread. A request the handler drops unanswered fails.
#include <libsoup/soup.h>

#include <atomic>

#include "platform/gtk/app.h"
#include "support/text.h"

namespace oz {

namespace {

// One request until it is answered; dropping the last copy of its responder
// unanswered fails it.
struct PendingRequest {
  App* app = nullptr;
  GObjectPtr<WebKitURISchemeRequest> request;
  std::atomic<bool> answered{false};

  // The request is released on the main thread, as WebKit objects must be.
  ~PendingRequest() {
    auto release = [request =
                        std::make_shared<GObjectPtr<WebKitURISchemeRequest>>(std::move(request)),
                    unanswered = !answered.load()] {
      if (unanswered) {
        auto error = GErrorPtr::adopt(
            g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the request was not answered"));
        webkit_uri_scheme_request_finish_error(request->get(), error.get());
      }
    };
    run_or_post(*app, release);
  }
};

void finish(WebKitURISchemeRequest* request, SchemeResponse response) {
  auto* body = new Bytes(std::move(response.body));
  auto bytes = GBytesPtr::adopt(g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer data) { delete static_cast<Bytes*>(data); }, body));
  auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto answer = GObjectPtr<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(
      stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_status(answer.get(), static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (ascii_iequals(name, "content-type")) {
      webkit_uri_scheme_response_set_content_type(answer.get(), value.c_str());
    }
  }
  webkit_uri_scheme_response_set_http_headers(answer.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  App& app = *static_cast<App*>(data);
  SchemeRequest copy;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  copy.method = method != nullptr ? method : "GET";
  copy.url = webkit_uri_scheme_request_get_uri(request);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value))
      copy.headers.emplace_back(name, value);
  }
  auto pending = std::make_shared<PendingRequest>();
  pending->app = &app;
  pending->request = GObjectPtr<WebKitURISchemeRequest>::ref(request);
  SchemeResponder responder = [pending](SchemeResponse response) {
    if (pending->answered.exchange(true)) return;
    // `pending` rides along, so the request outlives the answer.
    run_or_post(*pending->app, [pending, response = std::move(response)]() mutable {
      finish(pending->request.get(), std::move(response));
    });
  };
  app.builder.scheme_handler(app, copy, std::move(responder));
}

}  // namespace

void register_app_scheme(App& app) {
  if (app.builder.scheme.empty() || !app.builder.scheme_handler) return;
  const char* scheme = app.builder.scheme.c_str();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(app.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  webkit_web_context_register_uri_scheme(app.web_context, scheme, on_scheme_request, &app, nullptr);
}

}  // namespace oz
