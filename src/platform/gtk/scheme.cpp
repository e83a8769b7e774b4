// The private scheme of the WebKitGTK backend: registers it (secure, CORS
// enabled) and turns each WebKit scheme request into a SchemeRequest for the
// registered handler, whose answer, from any thread, finishes the request on
// the main thread. A request the handler drops unanswered fails.
#include <libsoup/soup.h>

#include <atomic>

#include "support/text.h"
#include "platform/gtk/app.h"

namespace oz {

namespace {

// One request until it is answered; dropping the last copy of its responder
// unanswered fails it.
struct PendingRequest {
  App* app = nullptr;
  WebKitURISchemeRequest* request = nullptr;
  std::atomic<bool> answered{false};

  // The request is released on the main thread, as WebKit objects must be.
  ~PendingRequest() {
    auto release = [request = request, unanswered = !answered.load()] {
      if (unanswered) {
        GError* error =
            g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the request was not answered");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
      }
      g_object_unref(request);
    };
    if (on_main_thread(*app)) {
      release();
    } else {
      post_to_main(*app, release);
    }
  }
};

void finish(WebKitURISchemeRequest* request, SchemeResponse response) {
  auto* body = new Bytes(std::move(response.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer data) { delete static_cast<Bytes*>(data); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* answer =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (ascii_iequals(name, "content-type")) {
      webkit_uri_scheme_response_set_content_type(answer, value.c_str());
    }
  }
  webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
  g_object_unref(stream);
  g_bytes_unref(bytes);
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
  pending->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  SchemeResponder responder = [pending](SchemeResponse response) {
    if (pending->answered.exchange(true)) return;
    // `pending` rides along, so the request outlives the answer.
    auto run = [pending, response = std::move(response)]() mutable {
      finish(pending->request, std::move(response));
    };
    if (on_main_thread(*pending->app)) {
      run();
    } else {
      post_to_main(*pending->app, std::move(run));
    }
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
