// The private scheme of the WebKitGTK backend: registers it (secure, CORS
// enabled) and turns each WebKit scheme request into a SchemeRequest for the
// registered handler, whose answer, from any thread, finishes the request on
// the main thread. A request the handler drops unanswered fails. A file's
// bytes are streamed from the open file as the engine asks for them.
#include <libsoup/soup.h>

#include <atomic>

#include "platform/gtk/app.h"
#include "support/text.h"

// An input stream over a FileBody: WebKit reads it off the main thread, a
// piece at a time, so no file is ever read whole before its first byte goes.
struct OzFileStream {
  GInputStream parent;
  oz::FileBody* body;
};
struct OzFileStreamClass {
  GInputStreamClass parent_class;
};
G_DEFINE_TYPE(OzFileStream, oz_file_stream, G_TYPE_INPUT_STREAM)

static gssize oz_file_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*,
                                  GError** error) {
  auto read = oz::read_file_body(*reinterpret_cast<OzFileStream*>(stream)->body, buffer, count);
  if (read) return static_cast<gssize>(*read);
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, read.error().message().c_str());
  return -1;
}

static gboolean oz_file_stream_close(GInputStream* stream, GCancellable*, GError**) {
  reinterpret_cast<OzFileStream*>(stream)->body->file.reset();
  return TRUE;
}

static void oz_file_stream_finalize(GObject* object) {
  delete reinterpret_cast<OzFileStream*>(object)->body;
  G_OBJECT_CLASS(oz_file_stream_parent_class)->finalize(object);
}

static void oz_file_stream_class_init(OzFileStreamClass* klass) {
  G_INPUT_STREAM_CLASS(klass)->read_fn = oz_file_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = oz_file_stream_close;
  G_OBJECT_CLASS(klass)->finalize = oz_file_stream_finalize;
}

static void oz_file_stream_init(OzFileStream* stream) { stream->body = nullptr; }

namespace oz {

namespace {

GObjectPtr<GInputStream> file_stream(FileBody body) {
  auto* stream = static_cast<OzFileStream*>(g_object_new(oz_file_stream_get_type(), nullptr));
  stream->body = new FileBody(std::move(body));
  return GObjectPtr<GInputStream>::adopt(G_INPUT_STREAM(stream));
}

GObjectPtr<GInputStream> bytes_stream(Bytes bytes) {
  auto* held = new Bytes(std::move(bytes));
  auto owned = GBytesPtr::adopt(g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer data) { delete static_cast<Bytes*>(data); }, held));
  return GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(owned.get()));
}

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
  const auto length =
      static_cast<gint64>(response.file ? response.file->length : response.body.size());
  auto stream = response.file ? file_stream(std::move(*response.file))
                              : bytes_stream(std::move(response.body));
  auto answer = GObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), length));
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
