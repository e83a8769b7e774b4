// The window-state saver of the WebKitGTK backend: follows each window's
// size, position, maximized, visible, decorated and full-screen state, keeps
// it under the window's label when the window closes, and applies it to the
// next window built with that label. The saved size and position win over
// those the window was built with; a saved position that lies on no monitor
// is not applied. The builder's store reads and writes the states.
#include "platform/gtk/app.h"

namespace oz {

namespace {

bool on_some_monitor(GtkWindow* window, const WindowState& state) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkRectangle wanted{state.position->first, state.position->second, state.width, state.height};
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle area;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
    if (gdk_rectangle_intersect(&wanted, &area, nullptr)) return true;
  }
  return false;
}

bool is_normal(GtkWidget* widget) {
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (gdk_window == nullptr) return true;
  auto flags = gdk_window_get_state(gdk_window);
  return (flags & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) == 0;
}

// Keeps the size and position of the normal state, which a maximized or
// full-screen window no longer shows.
void note_geometry(Window& window) {
  GtkWidget* widget = GTK_WIDGET(window.window);
  if (!gtk_widget_get_realized(widget) || !is_normal(widget)) return;
  int x = 0, y = 0;
  gtk_window_get_size(window.window, &window.state.width, &window.state.height);
  gtk_window_get_position(window.window, &x, &y);
  window.state.position = {x, y};
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  note_geometry(*static_cast<Window*>(data));
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto& window = *static_cast<Window*>(data);
  window.state.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  window.state.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

}  // namespace

void load_window_states(App& app) {
  if (app.builder.window_states.load) app.saved_states = app.builder.window_states.load(app);
}

void track_window_state(Window& window) {
  window.state.width = static_cast<int>(window.spec.width);
  window.state.height = static_cast<int>(window.spec.height);
  if (window.spec.position) {
    window.state.position = {static_cast<int>(window.spec.position->x),
                             static_cast<int>(window.spec.position->y)};
  }
  g_signal_connect(window.window, "configure-event", G_CALLBACK(on_configure), &window);
  g_signal_connect(window.window, "window-state-event", G_CALLBACK(on_window_state), &window);
}

void restore_window_state(App& app, Window& window) {
  auto found = app.saved_states.find(window.label);
  if (found == app.saved_states.end()) return;
  const WindowState& saved = found->second;
  gtk_window_set_default_size(window.window, saved.width, saved.height);
  window.state.width = saved.width;
  window.state.height = saved.height;
  if (saved.position && on_some_monitor(window.window, saved)) {
    gtk_window_move(window.window, saved.position->first, saved.position->second);
    window.state.position = saved.position;
  }
  gtk_window_set_decorated(window.window, saved.decorated);
  if (saved.maximized) gtk_window_maximize(window.window);
  if (saved.fullscreen) gtk_window_fullscreen(window.window);
  window.state.visible = saved.visible;
}

void remember_window_state(App& app, Window& window) {
  note_geometry(window);
  if (window.state.width <= 0 || window.state.height <= 0) return;
  WindowState state = window.state;
  state.visible = gtk_widget_get_visible(GTK_WIDGET(window.window));
  state.decorated = gtk_window_get_decorated(window.window);
  app.saved_states[window.label] = state;
}

void save_window_states(App& app) {
  if (app.builder.window_states.save) app.builder.window_states.save(app, app.saved_states);
}

}  // namespace oz
