// The web-process extension. It gives the top-level page of the application's
// own origin the command channel `window.__OSTREL_IPC__.invoke(command, args,
// options)`, which returns a promise. JSON arguments travel as JSON text; a raw
// body (an ArrayBuffer or a view of one) and a byte answer travel in sealed
// memory files attached to WebKit user messages, never as text.
#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <string>

#include "platform/gtk/wire.h"

namespace {

namespace wire = oz::wire;

std::string app_scheme = "ostrel";

const char kGenerationKey[] = "ostrel-generation";

// Each new window object of a page's main frame starts a new generation;
// answers to calls of an older one are dropped.
guint64 page_generation(WebKitWebPage* page) {
  return GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(page), kGenerationKey));
}

// GUri decodes %-escapes in the host, but the page's origin keeps them: a host
// written with one is another origin, whatever it decodes to.
bool authority_has_escape(const char* uri) {
  const char* start = std::strstr(uri, "://");
  if (start == nullptr) return false;
  start += 3;
  return std::memchr(start, '%', std::strcspn(start, "/?#")) != nullptr;
}

bool is_app_origin(const char* uri) {
  if (uri == nullptr || authority_has_escape(uri)) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  if (parsed == nullptr) return false;
  bool ok = app_scheme == g_uri_get_scheme(parsed) &&
            g_strcmp0(g_uri_get_host(parsed), "localhost") == 0 && g_uri_get_port(parsed) == -1;
  g_uri_unref(parsed);
  return ok;
}

// What `invoke` binds to: the page and the generation of its window object.
struct Binding {
  GWeakRef page;
  guint64 generation = 0;
};

void free_binding(gpointer data) {
  auto* binding = static_cast<Binding*>(data);
  g_weak_ref_clear(&binding->page);
  delete binding;
}

// One call in flight.
struct Call {
  GWeakRef page;
  guint64 generation = 0;
  JSCContext* context = nullptr;
  JSCValue* resolve = nullptr;
  JSCValue* reject = nullptr;
  WebKitUserMessage* message = nullptr;  // to send (owned); null when `error` is set
  std::string error;
};

void free_call(Call* call) {
  g_weak_ref_clear(&call->page);
  g_clear_object(&call->resolve);
  g_clear_object(&call->reject);
  g_clear_object(&call->context);
  g_clear_object(&call->message);
  delete call;
}

void settle(JSCValue* function, JSCValue* value) {
  JSCValue* result = jsc_value_function_call(function, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  g_clear_object(&result);
}

void reject_with(Call* call, const char* text) {
  JSCValue* value = jsc_value_new_string(call->context, text);
  settle(call->reject, value);
  g_object_unref(value);
}

// Takes the pending exception of `context` as an error text.
std::string take_exception(JSCContext* context, const char* fallback) {
  JSCException* exception = jsc_context_get_exception(context);
  std::string text = exception != nullptr ? jsc_exception_get_message(exception) : fallback;
  jsc_context_clear_exception(context);
  return text;
}

enum class Body { json, bytes, unreadable };

// Whether `value` is an ArrayBuffer or a view of one, and then its bytes.
Body raw_bytes(JSCValue* value, const void** data, gsize* size) {
  if (jsc_value_is_typed_array(value)) {
    gsize count = 0;
    *data = jsc_value_typed_array_get_data(value, &count);
    *size = jsc_value_typed_array_get_size(value);
    return Body::bytes;
  }
  if (jsc_value_is_array_buffer(value)) {
    *data = jsc_value_array_buffer_get_data(value, size);
    return Body::bytes;
  }
  if (!jsc_value_is_object(value)) return Body::json;
  // A DataView, read through its properties; a proxy's trap or a getter may
  // throw on the way.
  JSCContext* context = jsc_value_get_context(value);
  bool view = jsc_value_object_is_instance_of(value, "DataView");
  if (jsc_context_get_exception(context) != nullptr) {
    jsc_context_clear_exception(context);
    return Body::json;
  }
  if (!view) return Body::json;
  JSCValue* buffer = jsc_value_object_get_property(value, "buffer");
  JSCValue* offset = jsc_value_object_get_property(value, "byteOffset");
  JSCValue* length = jsc_value_object_get_property(value, "byteLength");
  bool threw = jsc_context_get_exception(context) != nullptr;
  jsc_context_clear_exception(context);
  gsize buffer_size = 0;
  const guint8* base = nullptr;
  if (!threw && jsc_value_is_array_buffer(buffer)) {
    base = static_cast<const guint8*>(jsc_value_array_buffer_get_data(buffer, &buffer_size));
  }
  double from = jsc_value_is_number(offset) ? jsc_value_to_double(offset) : -1;
  double count = jsc_value_is_number(length) ? jsc_value_to_double(length) : -1;
  bool ok = !threw && jsc_value_is_array_buffer(buffer) && from >= 0 && count >= 0 &&
            from + count <= static_cast<double>(buffer_size);
  *data = ok && base != nullptr ? base + static_cast<gsize>(from) : nullptr;
  *size = ok ? static_cast<gsize>(count) : 0;
  g_object_unref(buffer);
  g_object_unref(offset);
  g_object_unref(length);
  return ok ? Body::bytes : Body::unreadable;
}

// Builds the message of one call, or sets `call->error`.
void prepare(Call* call, GPtrArray* args) {
  JSCContext* context = call->context;
  auto arg = [&](guint i) -> JSCValue* {
    return i < args->len ? static_cast<JSCValue*>(args->pdata[i]) : nullptr;
  };
  JSCValue* command = arg(0);
  if (command == nullptr || !jsc_value_is_string(command)) {
    call->error = "the command name must be a text";
    return;
  }
  char* name = jsc_value_to_string(command);

  std::string headers = "{}";
  JSCValue* options = arg(2);
  if (options != nullptr && jsc_value_is_object(options)) {
    JSCValue* value = jsc_value_object_get_property(options, "headers");
    if (jsc_context_get_exception(context) != nullptr) {
      call->error = take_exception(context, "the headers could not be read");
    } else if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
      char* json = jsc_value_to_json(value, 0);
      if (json == nullptr) call->error = take_exception(context, "the headers are not JSON");
      headers = json != nullptr ? json : "";
      g_free(json);
    }
    g_object_unref(value);
  }

  JSCValue* body = arg(1);
  const void* data = nullptr;
  gsize size = 0;
  Body kind = body != nullptr ? raw_bytes(body, &data, &size) : Body::json;
  if (kind == Body::unreadable && call->error.empty()) call->error = "the bytes could not be read";
  bool raw = kind != Body::json;
  std::string json;
  if (!raw) {
    if (body == nullptr || jsc_value_is_undefined(body)) {
      json = "{}";
    } else {
      char* text = jsc_value_to_json(body, 0);
      if (text == nullptr) call->error = take_exception(context, "the arguments are not JSON");
      json = text != nullptr ? text : "";
      g_free(text);
    }
  }

  GUnixFDList* fds = nullptr;
  if (call->error.empty() && raw && size > 0) {
    int fd = data != nullptr ? wire::sealed_memfd("ostrel-body", data, size) : -1;
    if (fd < 0) {
      call->error = "the body could not be passed on";
    } else {
      fds = g_unix_fd_list_new_from_array(&fd, 1);
    }
  }
  if (call->error.empty()) {
    GVariant* params = g_variant_new(wire::kInvokeType, name, headers.c_str(), json.c_str(),
                                     static_cast<gboolean>(raw), static_cast<guint64>(size));
    call->message = WEBKIT_USER_MESSAGE(
        g_object_ref_sink(webkit_user_message_new_with_fd_list(wire::kInvoke, params, fds)));
  }
  g_clear_object(&fds);
  g_free(name);
}

// Copies the answer's bytes into a new ArrayBuffer of the page; null on failure.
JSCValue* read_bytes(JSCContext* context, WebKitUserMessage* reply, guint64 size) {
  JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
  if (array == nullptr || jsc_context_get_exception(context) != nullptr) {
    jsc_context_clear_exception(context);
    g_clear_object(&array);
    return nullptr;
  }
  bool ok = true;
  if (size > 0) {
    GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
    int fd = fds != nullptr && g_unix_fd_list_get_length(fds) == 1
                 ? g_unix_fd_list_get(fds, 0, nullptr)
                 : -1;
    gsize count = 0;
    void* data = jsc_value_typed_array_get_data(array, &count);
    ok = fd >= 0 && data != nullptr && oz::pread_exact(fd, data, size, 0).has_value();
    if (fd >= 0) close(fd);
  }
  JSCValue* buffer = ok ? jsc_value_typed_array_get_buffer(array) : nullptr;
  g_object_unref(array);
  return buffer;
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<Call*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);

  auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&call->page));
  bool current = page != nullptr && page_generation(page) == call->generation;
  g_clear_object(&page);

  if (!current) {
    // The page has moved on: its window object, and the promise, are gone.
  } else if (reply == nullptr) {
    reject_with(call, error != nullptr ? error->message : "the command was not answered");
  } else {
    GVariant* params = webkit_user_message_get_parameters(reply);
    const char* kind = "";
    const char* text = "";
    guint64 size = 0;
    if (params != nullptr && g_variant_is_of_type(params, G_VARIANT_TYPE(wire::kReplyType))) {
      g_variant_get(params, "(&s&st)", &kind, &text, &size);
    }
    if (g_strcmp0(kind, wire::kJson) == 0) {
      JSCValue* value = jsc_value_new_from_json(call->context, text);
      if (value == nullptr || jsc_context_get_exception(call->context) != nullptr) {
        jsc_context_clear_exception(call->context);
        reject_with(call, "the answer is not JSON");
      } else {
        settle(call->resolve, value);
      }
      g_clear_object(&value);
    } else if (g_strcmp0(kind, wire::kBytes) == 0) {
      JSCValue* buffer = read_bytes(call->context, reply, size);
      if (buffer == nullptr) {
        reject_with(call, "the answer's bytes could not be read");
      } else {
        settle(call->resolve, buffer);
        g_object_unref(buffer);
      }
    } else if (g_strcmp0(kind, wire::kError) == 0) {
      reject_with(call, text);
    } else {
      reject_with(call, "the answer could not be read");
    }
  }
  // Dropping the reply closes the descriptors it carried.
  g_clear_object(&reply);
  g_clear_error(&error);
  free_call(call);
}

void start_call(JSCValue* resolve, JSCValue* reject, gpointer data) {
  auto* call = static_cast<Call*>(data);
  call->resolve = JSC_VALUE(g_object_ref(resolve));
  call->reject = JSC_VALUE(g_object_ref(reject));
  auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&call->page));
  if (!call->error.empty() || page == nullptr) {
    reject_with(call, call->error.empty() ? "the page is gone" : call->error.c_str());
    g_clear_object(&page);
    free_call(call);
    return;
  }
  WebKitUserMessage* message = call->message;
  call->message = nullptr;
  webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, call);
  g_object_unref(message);
  g_object_unref(page);
}

JSCValue* invoke(GPtrArray* args, gpointer data) {
  auto* binding = static_cast<Binding*>(data);
  JSCContext* context = jsc_context_get_current();
  auto* call = new Call;
  g_weak_ref_init(&call->page, nullptr);
  auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&binding->page));
  g_weak_ref_set(&call->page, page);
  g_clear_object(&page);
  call->generation = binding->generation;
  call->context = JSC_CONTEXT(g_object_ref(context));
  prepare(call, args);
  return jsc_value_new_promise(context, start_call, call);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  guint64 generation = page_generation(page) + 1;
  g_object_set_data(G_OBJECT(page), kGenerationKey, GSIZE_TO_POINTER(generation));
  if (!is_app_origin(webkit_frame_get_uri(frame))) return;

  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  auto* binding = new Binding;
  g_weak_ref_init(&binding->page, page);
  binding->generation = generation;
  JSCValue* function = jsc_value_new_function_variadic(context, "invoke", G_CALLBACK(invoke),
                                                       binding, free_binding, JSC_TYPE_VALUE);
  JSCValue* ipc = jsc_value_new_object(context, nullptr, nullptr);
  // Flags 0: neither writable, enumerable nor configurable.
  jsc_value_object_define_property_data(ipc, "invoke", JSCValuePropertyFlags(0), function);
  JSCValue* global = jsc_context_get_global_object(context);
  jsc_value_object_define_property_data(global, "__OSTREL_IPC__", JSCValuePropertyFlags(0), ipc);
  g_object_unref(global);
  g_object_unref(ipc);
  g_object_unref(function);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension*, const GVariant* user_data) {
  auto* data = const_cast<GVariant*>(user_data);
  if (data != nullptr && g_variant_is_of_type(data, G_VARIANT_TYPE_STRING)) {
    app_scheme = g_variant_get_string(data, nullptr);
  }
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
