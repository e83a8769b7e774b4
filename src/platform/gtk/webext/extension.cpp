// The web-process extension. It gives the top-level page of the application's
// own origin the command channel `window.__OSTREL_IPC__.invoke(command, args,
// options)`, which returns a promise. JSON arguments travel as JSON text; a raw
// body (an ArrayBuffer or a view of one) and a byte answer travel in sealed
// memory files attached to WebKit user messages, never as text.
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/wire.h"
#include "support/app_origin.h"
#include "support/sealed_bytes.h"

namespace {

namespace wire = oz::wire;
using oz::GObjectPtr;
using oz::GTextPtr;
using Value = GObjectPtr<JSCValue>;

const char kGenerationKey[] = "ostrel-generation";

// Each new window object of a page's main frame starts a new generation;
// answers to calls of an older one are dropped.
guint64 page_generation(WebKitWebPage* page) {
  return GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(page), kGenerationKey));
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
  Call() { g_weak_ref_init(&page, nullptr); }
  ~Call() { g_weak_ref_clear(&page); }

  GWeakRef page;
  guint64 generation = 0;
  GObjectPtr<JSCContext> context;
  Value resolve;
  Value reject;
  GObjectPtr<WebKitUserMessage> message;  // to send; null when `error` is set
  std::string error;
};

GObjectPtr<WebKitWebPage> page_of(Call* call) {
  return GObjectPtr<WebKitWebPage>::adopt(static_cast<WebKitWebPage*>(g_weak_ref_get(&call->page)));
}

void settle(JSCValue* function, JSCValue* value) {
  Value::adopt(jsc_value_function_call(function, JSC_TYPE_VALUE, value, G_TYPE_NONE));
}

void reject_with(Call* call, const char* text) {
  settle(call->reject.get(), Value::adopt(jsc_value_new_string(call->context.get(), text)).get());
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
  auto buffer = Value::adopt(jsc_value_object_get_property(value, "buffer"));
  auto offset = Value::adopt(jsc_value_object_get_property(value, "byteOffset"));
  auto length = Value::adopt(jsc_value_object_get_property(value, "byteLength"));
  bool threw = jsc_context_get_exception(context) != nullptr;
  jsc_context_clear_exception(context);
  gsize buffer_size = 0;
  const guint8* base = nullptr;
  bool is_buffer = !threw && jsc_value_is_array_buffer(buffer.get());
  if (is_buffer) {
    base = static_cast<const guint8*>(jsc_value_array_buffer_get_data(buffer.get(), &buffer_size));
  }
  double from = jsc_value_is_number(offset.get()) ? jsc_value_to_double(offset.get()) : -1;
  double count = jsc_value_is_number(length.get()) ? jsc_value_to_double(length.get()) : -1;
  bool ok =
      is_buffer && from >= 0 && count >= 0 && from + count <= static_cast<double>(buffer_size);
  *data = ok && base != nullptr ? base + static_cast<gsize>(from) : nullptr;
  *size = ok ? static_cast<gsize>(count) : 0;
  return ok ? Body::bytes : Body::unreadable;
}

// Builds the message of one call, or sets `call->error`.
void prepare(Call* call, GPtrArray* args) {
  JSCContext* context = call->context.get();
  auto arg = [&](guint i) -> JSCValue* {
    return i < args->len ? static_cast<JSCValue*>(args->pdata[i]) : nullptr;
  };
  JSCValue* command = arg(0);
  if (command == nullptr || !jsc_value_is_string(command)) {
    call->error = "the command name must be a text";
    return;
  }
  auto name = GTextPtr::adopt(jsc_value_to_string(command));

  std::string headers = "{}";
  JSCValue* options = arg(2);
  if (options != nullptr && jsc_value_is_object(options)) {
    auto value = Value::adopt(jsc_value_object_get_property(options, "headers"));
    if (jsc_context_get_exception(context) != nullptr) {
      call->error = take_exception(context, "the headers could not be read");
    } else if (!jsc_value_is_undefined(value.get()) && !jsc_value_is_null(value.get())) {
      auto json = GTextPtr::adopt(jsc_value_to_json(value.get(), 0));
      if (!json) call->error = take_exception(context, "the headers are not JSON");
      headers = json ? json.get() : "";
    }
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
      auto text = GTextPtr::adopt(jsc_value_to_json(body, 0));
      if (!text) {
        call->error = "invalid args: the arguments are not JSON: " +
                      take_exception(context, "they cannot be written as JSON");
      }
      json = text ? text.get() : "";
    }
  }

  GObjectPtr<GUnixFDList> fds;
  if (call->error.empty() && raw && size > 0) {
    auto body = data != nullptr ? oz::SealedBytes::copy_of(data, size)
                                : oz::Result<oz::SealedBytes>(oz::unexpected("no bytes"));
    auto shared = body ? body->share() : oz::Result<oz::UniqueFd>(oz::unexpected("no body"));
    if (!shared) {
      call->error = "the body could not be passed on";
    } else {
      int fd = shared->release();
      fds = GObjectPtr<GUnixFDList>::adopt(g_unix_fd_list_new_from_array(&fd, 1));  // takes it
    }
  }
  if (call->error.empty()) {
    // The message takes the floating parameters.
    GVariant* params = g_variant_new(wire::kInvokeType, name.get(), headers.c_str(), json.c_str(),
                                     static_cast<gboolean>(raw), static_cast<guint64>(size));
    call->message = GObjectPtr<WebKitUserMessage>::ref_sink(
        webkit_user_message_new_with_fd_list(wire::kInvoke, params, fds.get()));
  }
}

// Copies the answer's bytes into a new ArrayBuffer of the page; null on
// failure. The engine does not let a page's buffer wrap memory it did not
// allocate itself, so this is the one copy on the way.
Value read_bytes(JSCContext* context, WebKitUserMessage* reply, guint64 size) {
  oz::Result<oz::SharedBytes> bytes = oz::SharedBytes();
  if (size > 0) {
    GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
    if (fds == nullptr || g_unix_fd_list_get_length(fds) != 1) return {};
    auto sealed = oz::SealedBytes::adopt(oz::UniqueFd(g_unix_fd_list_get(fds, 0, nullptr)), size);
    bytes = sealed ? sealed->map() : oz::Result<oz::SharedBytes>(oz::unexpected(sealed.error()));
    if (!bytes) return {};
  }
  auto array = Value::adopt(jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size));
  if (!array || jsc_context_get_exception(context) != nullptr) {
    jsc_context_clear_exception(context);
    return {};
  }
  gsize count = 0;
  void* data = jsc_value_typed_array_get_data(array.get(), &count);
  if (size > 0 && (data == nullptr || count != size)) return {};
  if (size > 0) {
    // Fresh pages faulted in one at a time cost far more than the copy: ask
    // the kernel to supply them all at once first.
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto start = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
    std::memcpy(data, bytes->data, size);
  }
  return Value::adopt(jsc_value_typed_array_get_buffer(array.get()));
}

void answer(Call* call, WebKitUserMessage* reply, GError* error) {
  if (reply == nullptr) {
    return reject_with(call, error != nullptr ? error->message : "the command was not answered");
  }
  GVariant* params = webkit_user_message_get_parameters(reply);
  const char* kind = "";
  const char* text = "";
  guint64 size = 0;
  if (params != nullptr && g_variant_is_of_type(params, G_VARIANT_TYPE(wire::kReplyType))) {
    g_variant_get(params, "(&s&st)", &kind, &text, &size);
  }
  JSCContext* context = call->context.get();
  if (g_strcmp0(kind, wire::kJson) == 0) {
    auto value = Value::adopt(jsc_value_new_from_json(context, text));
    if (!value || jsc_context_get_exception(context) != nullptr) {
      jsc_context_clear_exception(context);
      return reject_with(call, "the answer is not JSON");
    }
    return settle(call->resolve.get(), value.get());
  }
  if (g_strcmp0(kind, wire::kBytes) == 0) {
    auto buffer = read_bytes(context, reply, size);
    if (!buffer) return reject_with(call, "the answer's bytes could not be read");
    return settle(call->resolve.get(), buffer.get());
  }
  reject_with(call, g_strcmp0(kind, wire::kError) == 0 ? text : "the answer could not be read");
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  oz::GErrorPtr error;
  // Dropping the reply closes the descriptors it carried.
  auto reply = GObjectPtr<WebKitUserMessage>::adopt(
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, error.out()));
  auto page = page_of(call.get());
  // A page that moved on has lost its window object, and the promise with it.
  if (page && page_generation(page.get()) == call->generation) {
    answer(call.get(), reply.get(), error.get());
  }
}

void start_call(JSCValue* resolve, JSCValue* reject, gpointer data) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  call->resolve = Value::ref(resolve);
  call->reject = Value::ref(reject);
  auto page = page_of(call.get());
  if (!call->error.empty() || !page) {
    return reject_with(call.get(), call->error.empty() ? "the page is gone" : call->error.c_str());
  }
  auto message = std::move(call->message);
  webkit_web_page_send_message_to_view(page.get(), message.get(), nullptr, on_reply,
                                       call.release());
}

JSCValue* invoke(GPtrArray* args, gpointer data) {
  auto* binding = static_cast<Binding*>(data);
  JSCContext* context = jsc_context_get_current();
  auto* call = new Call;  // owned by start_call from here
  auto page =
      GObjectPtr<WebKitWebPage>::adopt(static_cast<WebKitWebPage*>(g_weak_ref_get(&binding->page)));
  g_weak_ref_set(&call->page, page.get());
  call->generation = binding->generation;
  call->context = GObjectPtr<JSCContext>::ref(context);
  prepare(call, args);
  return jsc_value_new_promise(context, start_call, call);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  guint64 generation = page_generation(page) + 1;
  g_object_set_data(G_OBJECT(page), kGenerationKey, GSIZE_TO_POINTER(generation));
  const char* uri = webkit_frame_get_uri(frame);
  if (uri == nullptr || !oz::is_app_origin(uri)) return;

  auto context =
      GObjectPtr<JSCContext>::adopt(webkit_frame_get_js_context_for_script_world(frame, world));
  auto* binding = new Binding;  // owned by the function
  g_weak_ref_init(&binding->page, page);
  binding->generation = generation;
  auto function = Value::adopt(jsc_value_new_function_variadic(
      context.get(), "invoke", G_CALLBACK(invoke), binding, free_binding, JSC_TYPE_VALUE));
  auto ipc = Value::adopt(jsc_value_new_object(context.get(), nullptr, nullptr));
  // Flags 0: neither writable, enumerable nor configurable.
  jsc_value_object_define_property_data(ipc.get(), "invoke", JSCValuePropertyFlags(0),
                                        function.get());
  auto global = Value::adopt(jsc_context_get_global_object(context.get()));
  jsc_value_object_define_property_data(global.get(), "__OSTREL_IPC__", JSCValuePropertyFlags(0),
                                        ipc.get());
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
