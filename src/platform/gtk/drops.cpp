// Files dragged from a file manager over a window's web view: the enter, over,
// leave and drop events of the window, with the dropped files' paths.
#include "platform/gtk/app.h"
#include "support/file_url.h"

namespace oz {

namespace {

GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

bool carries_files(GdkDragContext* context) {
  for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next) {
    if (GDK_POINTER_TO_ATOM(target->data) == uri_list()) return true;
  }
  return false;
}

void cancel_pending_leave(Window& window) {
  if (window.pending_leave == 0) return;
  g_source_remove(window.pending_leave);
  window.pending_leave = 0;
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer data) {
  auto& window = *static_cast<Window*>(data);
  if (!carries_files(context)) return FALSE;
  cancel_pending_leave(window);
  if (window.drag_inside) {
    raise(window, WindowEvent::Kind::drag_over);
  } else {
    window.drag_inside = true;
    raise(window, WindowEvent::Kind::drag_enter);
  }
  return FALSE;  // the web view goes on with the drag
}

// GTK sends a leave just before the drop, so a leave waits for the next turn
// of the loop to see whether a drop came.
gboolean finish_leave(gpointer data) {
  auto& window = *static_cast<Window*>(data);
  window.pending_leave = 0;
  window.drag_inside = false;
  window.drag_paths.clear();
  raise(window, WindowEvent::Kind::drag_leave);
  return G_SOURCE_REMOVE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto& window = *static_cast<Window*>(data);
  if (window.drag_inside && window.pending_leave == 0) {
    window.pending_leave = g_idle_add(finish_leave, &window);
  }
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) {
  auto& window = *static_cast<Window*>(data);
  if (!window.drag_inside) return FALSE;
  cancel_pending_leave(window);
  window.drag_inside = false;
  raise(window, WindowEvent::Kind::drag_drop, std::exchange(window.drag_paths, {}));
  return FALSE;
}

// The web view asks for the dragged data when the drag enters; the paths are
// kept for the drop.
void on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection,
                           guint, guint, gpointer data) {
  auto& window = *static_cast<Window*>(data);
  if (gtk_selection_data_get_target(selection) != uri_list()) return;
  GStrvPtr uris = GStrvPtr::adopt(gtk_selection_data_get_uris(selection));
  if (!uris) return;
  window.drag_paths.clear();
  for (gchar** uri = uris.get(); *uri != nullptr; ++uri) {
    if (auto path = file_url_path(*uri)) window.drag_paths.emplace_back(std::move(*path));
  }
}

}  // namespace

void connect_drops(Window& window) {
  g_signal_connect(window.view, "drag-motion", G_CALLBACK(on_drag_motion), &window);
  g_signal_connect(window.view, "drag-leave", G_CALLBACK(on_drag_leave), &window);
  g_signal_connect(window.view, "drag-drop", G_CALLBACK(on_drag_drop), &window);
  g_signal_connect(window.view, "drag-data-received", G_CALLBACK(on_drag_data_received), &window);
}

void disconnect_drops(Window& window) { cancel_pending_leave(window); }

}  // namespace oz
