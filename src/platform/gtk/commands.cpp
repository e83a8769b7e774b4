// The UI side of the page-command channel. A web view's user message from the
// web-process extension becomes a CommandRequest for the registered command
// handler; a raw body is the sender's sealed memory file mapped read-only, not
// copied. The answer, from any thread, is readied where it is given (a byte
// answer's sealed memory file is handed on as a second descriptor, not
// copied) and sent back on the main thread; when the web view is gone by
// then, it is dropped.
#include <gio/gunixfdlist.h>

#include "platform/gtk/app.h"
#include "platform/gtk/wire.h"
#include "support/json_text.h"
#include "support/unique_fd.h"

namespace oz {

namespace {

// The reply to one call; owns its memory file until it is sent.
struct Reply {
  const char* kind = wire::kJson;
  std::string text;
  guint64 size = 0;
  UniqueFd fd;
};

std::shared_ptr<Reply> ready_reply(Answer answer) {
  auto reply = std::make_shared<Reply>();
  if (auto* json = std::get_if<Json>(&answer)) {
    reply->text = json_text(*json);
  } else if (auto* bytes = std::get_if<SealedBytes>(&answer)) {
    // The page's process gets the memory file itself: nothing is copied here.
    reply->kind = wire::kBytes;
    reply->size = bytes->size();
    auto shared = bytes->share();
    if (shared) {
      reply->fd = std::move(*shared);
    } else {
      reply->kind = wire::kError;
      reply->text = "the answer could not be passed on";
      reply->size = 0;
    }
  } else {
    reply->kind = wire::kError;
    reply->text = std::get<Rejection>(answer).text;
  }
  return reply;
}

// One call from a page until its answer is sent. Its GLib objects are only
// touched on the main thread: the answer is sent there, and the last owner of
// the call drops it there.
struct Call {
  App* app = nullptr;
  GWeakRef view;
  GObjectPtr<WebKitUserMessage> message;  // cleared once answered

  ~Call() { g_weak_ref_clear(&view); }
};

void send_reply(Call& call, Reply& reply) {
  auto message = std::move(call.message);
  auto view =
      GObjectPtr<WebKitWebView>::adopt(static_cast<WebKitWebView*>(g_weak_ref_get(&call.view)));
  if (!view || !message) return;
  GObjectPtr<GUnixFDList> fds;
  if (reply.fd) {
    int fd = reply.fd.release();
    fds = GObjectPtr<GUnixFDList>::adopt(g_unix_fd_list_new_from_array(&fd, 1));  // takes it
  }
  // The message takes the floating parameters.
  GVariant* params = g_variant_new(wire::kReplyType, reply.kind, reply.text.c_str(), reply.size);
  auto answer = GObjectPtr<WebKitUserMessage>::ref_sink(
      webkit_user_message_new_with_fd_list(wire::kReply, params, fds.get()));
  webkit_user_message_send_reply(message.get(), answer.get());
}

// Maps the body's sealed memory file read-only; the mapping lives as long as
// the bytes are held.
Result<SharedBytes> map_body(WebKitUserMessage* message, guint64 size) {
  if (size == 0) return SharedBytes();
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (fds == nullptr || g_unix_fd_list_get_length(fds) != 1) return unexpected("no body");
  auto body = SealedBytes::adopt(UniqueFd(g_unix_fd_list_get(fds, 0, nullptr)), size);
  OZ_RETURN_IF_FAILED(body);
  return body->map();
}

gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  auto& window = *static_cast<Window*>(data);
  App& app = *window.app;
  if (g_strcmp0(webkit_user_message_get_name(message), wire::kInvoke) != 0) return FALSE;

  auto call = std::make_shared<Call>();
  call->app = &app;
  g_weak_ref_init(&call->view, view);
  call->message = GObjectPtr<WebKitUserMessage>::ref(message);
  Responder responder([call](Answer answer) {
    auto reply = ready_reply(std::move(answer));
    run_or_post(*call->app, [call, reply] { send_reply(*call, *reply); });
  });

  GVariant* params = webkit_user_message_get_parameters(message);
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE(wire::kInvokeType))) {
    responder.reject("the command could not be read");
    return TRUE;
  }
  const char* name = nullptr;
  const char* headers_text = nullptr;
  const char* args_text = nullptr;
  gboolean raw = FALSE;
  guint64 size = 0;
  g_variant_get(params, "(&s&s&sbt)", &name, &headers_text, &args_text, &raw, &size);

  InvokeMessage invoke{name, headers_text, args_text, static_cast<bool>(raw),
                       [message, size] { return map_body(message, size); }};
  auto request = decode_invoke(invoke, window.label);
  if (!request) {
    responder.reject(request.error().text);
    return TRUE;
  }
  request->responder = std::move(responder);
  if (app.builder.command_handler) app.builder.command_handler(app, std::move(*request));
  return TRUE;
}

}  // namespace

void connect_commands(App&, Window& window) {
  g_signal_connect(window.view, "user-message-received", G_CALLBACK(on_user_message), &window);
}

}  // namespace oz
