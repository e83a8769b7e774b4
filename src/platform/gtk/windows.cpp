// Document windows of the WebKitGTK backend: building a window with its web
// view from a WindowSpec, the view's policy, permission and load handlers, the
// window events (focus, close, destroy), and the window operations and
// queries, which other threads reach through the main thread. Downloads and
// dropped files have files of their own.
#include <cmath>

#include "platform/gtk/app.h"

namespace oz {

namespace {

// Key under which each Window is stored in its web view's GObject data. build_on_main sets it,
// on_destroy clears it, and window_of_view reads it.
const char kWindowKey[] = "ostrel-window";

// Returns the request's URI, or an empty string when WebKit gives none, so the handlers always get
// a std::string.
std::string request_url(WebKitNavigationAction* action) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  return uri != nullptr ? uri : "";
}

// Allows only when the spec has an on_new_window handler and that handler answers allow. With no
// handler, every new-window request is refused.
bool new_window_allowed(Window& window, const std::string& url) {
  return window.spec.on_new_window && window.spec.on_new_window(url) == NewWindowAnswer::allow;
}

// Every frame's navigations and new-window requests go to the window's handlers.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  // data is the Window that build_on_main registered with g_signal_connect. It stays valid until
  // on_destroy disconnects every handler that carries it.
  auto& window = *static_cast<Window*>(data);
  // Any other decision type, such as a response decision, returns FALSE so that WebKit applies its
  // own default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string url = request_url(action);
  // A navigation passes unless an on_navigation handler exists and returns false. A new-window
  // request passes only through new_window_allowed. For example, with no handlers set, a link
  // click is used but a target=_blank request is ignored.
  bool allow = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION
                   ? !window.spec.on_navigation || window.spec.on_navigation(url)
                   : new_window_allowed(window, url);
  if (allow) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  // TRUE tells WebKit that this handler has already answered the decision.
  return TRUE;
}

// window.open(): the handler hears of it, but a view is never made from here.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  // The handler's answer is thrown away. Returning nullptr tells WebKit that no view was made, so
  // nothing opens whatever the handler says.
  new_window_allowed(*static_cast<Window*>(data), request_url(action));
  return nullptr;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  auto& window = *static_cast<Window*>(data);
  // Any request that is not a user-media request, or a media request for neither device, is
  // reported as other.
  auto kind = PermissionKind::other;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    bool audio = webkit_user_media_permission_is_for_audio_device(media);
    bool video = webkit_user_media_permission_is_for_video_device(media);
    // Audio and video map to camera_and_microphone, video alone to camera, and audio alone to
    // microphone.
    kind = audio && video ? PermissionKind::camera_and_microphone
           : video        ? PermissionKind::camera
           : audio        ? PermissionKind::microphone
                          : PermissionKind::other;
  }
  // Denied unless a handler exists and answers allow. Every request is settled here, and returning
  // TRUE keeps WebKit's default away.
  bool allow = window.spec.on_permission_request &&
               window.spec.on_permission_request(kind) == PermissionAnswer::allow;
  if (allow) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent load, gpointer data) {
  auto& window = *static_cast<Window*>(data);
  // Only started and finished become page-load events. Redirected and committed loads are dropped.
  if (load != WEBKIT_LOAD_STARTED && load != WEBKIT_LOAD_FINISHED) return;
  PageLoadEvent event;
  event.kind =
      load == WEBKIT_LOAD_STARTED ? PageLoadEvent::Kind::started : PageLoadEvent::Kind::finished;
  // A view with no URI yet reports an empty url instead of null.
  const char* uri = webkit_web_view_get_uri(view);
  event.url = uri != nullptr ? uri : "";
  if (window.spec.on_page_load) window.spec.on_page_load(*window.app, window.label, event);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  raise(*static_cast<Window*>(data), WindowEvent::Kind::focused);
  // Returning FALSE lets GTK's own focus handling go on after the event is raised.
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  raise(*static_cast<Window*>(data), WindowEvent::Kind::unfocused);
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto& window = *static_cast<Window*>(data);
  WindowEvent event;
  event.kind = WindowEvent::Kind::close_requested;
  // raise takes the event by reference, so a window-event handler can set prevented. Returning
  // TRUE then keeps the window open. Otherwise the state is remembered, and GTK goes on to destroy
  // the window.
  raise(window, event);
  if (event.prevented) return TRUE;
  remember_window_state(*window.app, window);
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto& window = *static_cast<Window*>(data);
  // The app and label are copied first because app.windows.erase(label) frees the Window that
  // `window` refers to. The Window is not touched after that erase.
  App& app = *window.app;
  std::string label = window.label;
  disconnect_drops(window);
  // Disconnecting the handlers and clearing the view's data means no later signal reaches the
  // freed Window, and window_of_view returns null for this view.
  g_signal_handlers_disconnect_by_data(window.view, &window);
  g_signal_handlers_disconnect_by_data(window.window, &window);
  g_object_set_data(G_OBJECT(window.view), kWindowKey, nullptr);
  // While the app is exiting, the record stays in app.windows, and no state is saved and no
  // destroyed event is raised.
  if (app.exiting) return;
  save_window_states(app);
  raise(window, WindowEvent::Kind::destroyed);
  app.windows.erase(label);
  // Closing the last window requests an exit with no explicit code.
  if (app.windows.empty()) request_exit(app, std::nullopt);
}

Result<void> build_on_main(App& app, const WindowSpec& spec) {
  // Empty and duplicate labels are refused before any widget is made, so a failure leaves nothing
  // behind.
  if (spec.label.empty()) return unexpected("a window needs a label");
  if (window_for(app, spec.label) != nullptr) {
    return unexpected("a window labelled " + spec.label + " already exists");
  }
  auto scripts = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  for (const auto& script : spec.scripts) {
    // Each script runs at document start, in the top frame only or in all frames as
    // main_frame_only says. The manager keeps it, so the local reference is dropped right after
    // the script is added.
    WebKitUserScript* user_script =
        webkit_user_script_new(script.source.c_str(),
                               script.main_frame_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME
                                                      : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(scripts.get(), user_script);
    webkit_user_script_unref(user_script);  // a boxed type, not a GObject
  }
  // The window owns the view and the view its content manager.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context,
                                            "user-content-manager", scripts.get(), nullptr));

  // An application window shows the application's menu bar above its content.
  auto* gtk_window = GTK_WINDOW(gtk_application_window_new(app.application));
  gtk_window_set_title(gtk_window, spec.title.c_str());
  // A default size is set only when both sides are positive. lround rounds to the nearest integer,
  // so 799.5 becomes 800.
  if (spec.width > 0 && spec.height > 0) {
    gtk_window_set_default_size(gtk_window, static_cast<int>(std::lround(spec.width)),
                                static_cast<int>(std::lround(spec.height)));
  }
  // Either positive minimum sets the hint. The other minimum stays 0 from the zero-initialized
  // GdkGeometry.
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(std::lround(spec.min_width));
    geometry.min_height = static_cast<int>(std::lround(spec.min_height));
    gtk_window_set_geometry_hints(gtk_window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (spec.position) {
    gtk_window_move(gtk_window, static_cast<int>(std::lround(spec.position->x)),
                    static_cast<int>(std::lround(spec.position->y)));
  }
  gtk_container_add(GTK_CONTAINER(gtk_window), GTK_WIDGET(view));

  auto owned = std::make_unique<Window>();
  // Only the unique_ptr moves into app.windows, so `window` and the &window given to every handler
  // stay valid until the entry is erased.
  Window& window = *owned;
  window.app = &app;
  window.label = spec.label;
  window.window = gtk_window;
  window.view = view;
  window.spec = spec;
  // The record is stored before any signal is connected, so it already exists whenever a handler
  // runs.
  app.windows.emplace(spec.label, std::move(owned));
  g_object_set_data(G_OBJECT(view), kWindowKey, &window);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &window);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &window);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), &window);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &window);
  g_signal_connect(gtk_window, "focus-in-event", G_CALLBACK(on_focus_in), &window);
  g_signal_connect(gtk_window, "focus-out-event", G_CALLBACK(on_focus_out), &window);
  g_signal_connect(gtk_window, "delete-event", G_CALLBACK(on_delete), &window);
  g_signal_connect(gtk_window, "destroy", G_CALLBACK(on_destroy), &window);
  connect_drops(window);
  connect_commands(app, window);
  track_window_state(window);
  connect_shortcuts(window);
  // restore_window_state runs after every handler is connected. window.state.visible is read below
  // only after it has run.
  restore_window_state(app, window);

  // The load starts before anything is shown. The view is always shown, but the window is shown
  // only when window.state.visible is set, and otherwise waits for window_show.
  webkit_web_view_load_uri(view, spec.url.c_str());
  gtk_widget_show(GTK_WIDGET(view));
  if (window.state.visible) gtk_widget_show(GTK_WIDGET(gtk_window));
  return {};
}

// Runs `fn` with the window on the main thread and waits for its answer.
template <class T, class Fn>
std::optional<T> query(App& app, const std::string& label, Fn fn) {
  // answer stays empty when no window has the label, so nullopt means there is no such window. The
  // lambda captures by reference because run_on_main returns only after it has run.
  std::optional<T> answer;
  run_on_main(app, [&] {
    if (Window* window = window_for(app, label)) answer = fn(*window);
  });
  return answer;
}

// Runs `fn` with the window on the main thread, now or later; never waits.
void change(App& app, const std::string& label, std::function<void(Window&)> fn) {
  // The label is copied and fn is moved into the closure because it may run after change returns.
  // The window is looked up again when the closure runs, so a window closed in between is skipped.
  run_or_post(app, [&app, label, fn = std::move(fn)] {
    if (Window* window = window_for(app, label)) fn(*window);
  });
}

// GTK's integer scale factor for the window widget. It turns the logical values below into
// physical ones.
int scale_of(Window& window) { return gtk_widget_get_scale_factor(GTK_WIDGET(window.window)); }

}  // namespace

// The label is filled in here. The handler gets the event by reference, so its changes, such as
// prevented, reach the caller.
void raise(Window& window, WindowEvent& event) {
  event.label = window.label;
  if (window.app->builder.on_window_event) window.app->builder.on_window_event(*window.app, event);
}

void raise(Window& window, WindowEvent::Kind kind, std::vector<std::filesystem::path> paths) {
  WindowEvent event;
  event.kind = kind;
  event.paths = std::move(paths);
  raise(window, event);
}

Window* window_of_view(WebKitWebView* view) {
  // Returns null for a view that build_on_main did not make, or whose window has been destroyed.
  return static_cast<Window*>(g_object_get_data(G_OBJECT(view), kWindowKey));
}

Result<void> build_webview_window(App& app, const WindowSpec& spec) {
  Result<void> built;
  // build_on_main runs on the main thread, and this call waits for its result.
  run_on_main(app, [&] { built = build_on_main(app, spec); });
  return built;
}

bool find_window(App& app, const std::string& label) {
  // Only the presence of an answer matters. The lambda's value is never read.
  return query<bool>(app, label, [](Window&) { return true; }).has_value();
}

void eval_in_page(App& app, const std::string& label, std::string script) {
  change(app, label, [script = std::move(script)](Window& window) {
    // The script is passed with its byte length. With no callback, neither the result nor any
    // error comes back.
    webkit_web_view_evaluate_javascript(window.view, script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

void window_unminimize(App& app, const std::string& label) {
  change(app, label, [](Window& window) { gtk_window_deiconify(window.window); });
}

void window_show(App& app, const std::string& label) {
  change(app, label, [](Window& window) { gtk_widget_show(GTK_WIDGET(window.window)); });
}

void window_set_focus(App& app, const std::string& label) {
  change(app, label, [](Window& window) { gtk_window_present(window.window); });
}

void window_set_title(App& app, const std::string& label, std::string title) {
  change(app, label, [title = std::move(title)](Window& window) {
    gtk_window_set_title(window.window, title.c_str());
  });
}

void window_close(App& app, const std::string& label) {
  // gtk_window_close behaves like a window-manager close, so it passes through on_delete and can
  // be prevented there.
  change(app, label, [](Window& window) { gtk_window_close(window.window); });
}

std::optional<bool> window_is_focused(App& app, const std::string& label) {
  return query<bool>(app, label,
                     [](Window& window) { return gtk_window_is_active(window.window); });
}

std::optional<bool> window_is_maximized(App& app, const std::string& label) {
  return query<bool>(app, label,
                     [](Window& window) { return gtk_window_is_maximized(window.window); });
}

std::optional<bool> window_is_fullscreen(App& app, const std::string& label) {
  return query<bool>(app, label, [](Window& window) {
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window.window));
    // Before the window is realized there is no GdkWindow, and the answer is false.
    return gdk_window != nullptr &&
           (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  });
}

std::optional<PhysicalPosition> window_outer_position(App& app, const std::string& label) {
  return query<PhysicalPosition>(app, label, [](Window& window) {
    int x = 0, y = 0;
    gtk_window_get_position(window.window, &x, &y);
    int scale = scale_of(window);
    // For example, position (100, 50) at scale 2 gives (200, 100).
    return PhysicalPosition{x * scale, y * scale};
  });
}

std::optional<PhysicalSize> window_inner_size(App& app, const std::string& label) {
  return query<PhysicalSize>(app, label, [](Window& window) {
    int width = 0, height = 0;
    gtk_window_get_size(window.window, &width, &height);
    // For example, 800×600 at scale 2 gives 1600×1200.
    auto scale = static_cast<std::uint32_t>(scale_of(window));
    return PhysicalSize{static_cast<std::uint32_t>(width) * scale,
                        static_cast<std::uint32_t>(height) * scale};
  });
}

std::optional<double> window_scale_factor(App& app, const std::string& label) {
  return query<double>(app, label, [](Window& window) { return double(scale_of(window)); });
}

std::optional<Monitor> window_current_monitor(App& app, const std::string& label) {
  std::optional<Monitor> answer;
  run_on_main(app, [&] {
    Window* window = window_for(app, label);
    if (window == nullptr) return;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window->window));
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window->window));
    // The monitor search falls back in order: the monitor holding the window, then the primary
    // monitor when the window is unrealized, then monitor 0. If all of these are null, the answer
    // is nullopt.
    GdkMonitor* monitor = gdk_window != nullptr
                              ? gdk_display_get_monitor_at_window(display, gdk_window)
                              : gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    int scale = gdk_monitor_get_scale_factor(monitor);
    // The geometry is in logical pixels and is scaled by the monitor's own factor, which may
    // differ from the window's.
    answer = Monitor{{area.x * scale, area.y * scale},
                     {static_cast<std::uint32_t>(area.width * scale),
                      static_cast<std::uint32_t>(area.height * scale)}};
  });
  return answer;
}

std::optional<std::string> webview_url(App& app, const std::string& label) {
  std::optional<std::string> answer;
  run_on_main(app, [&] {
    Window* window = window_for(app, label);
    if (window == nullptr) return;
    const char* uri = webkit_web_view_get_uri(window->view);
    // Both a missing window and a view with no URI give nullopt.
    if (uri != nullptr) answer = uri;
  });
  return answer;
}

}  // namespace oz
