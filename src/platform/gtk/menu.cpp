// The application menu: one menu bar on top of every document window, built
// from the items the shell installs; a chosen item goes to the menu-event handler.
#include "platform/gtk/app.h"

namespace oz {

namespace {

struct Activation {
  App* app;
  std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* activation = static_cast<Activation*>(data);
  if (activation->app->builder.on_menu_event)
    activation->app->builder.on_menu_event(*activation->app, activation->id);
}

void free_activation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

GtkWidget* build_item(App& app, const MenuItem& item, GtkAccelGroup* accelerators) {
  if (item.separator) return gtk_separator_menu_item_new();
  GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
  gtk_widget_set_sensitive(widget, item.enabled);
  if (!item.submenu.empty()) {
    GtkWidget* submenu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(submenu), accelerators);
    for (const MenuItem& child : item.submenu)
      gtk_menu_shell_append(GTK_MENU_SHELL(submenu), build_item(app, child, accelerators));
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
    return widget;
  }
  g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate), new Activation{&app, item.id},
                        free_activation, GConnectFlags{});
  guint key = 0;
  GdkModifierType modifiers{};
  if (!item.accelerator.empty()) gtk_accelerator_parse(item.accelerator.c_str(), &key, &modifiers);
  if (key != 0)
    gtk_widget_add_accelerator(widget, "activate", accelerators, key, modifiers, GTK_ACCEL_VISIBLE);
  return widget;
}

}  // namespace

void attach_menu_bar(App& app, Window& window) {
  if (window.menu_bar) gtk_widget_destroy(window.menu_bar);
  window.menu_bar = nullptr;
  if (app.menu.empty()) return;
  auto accelerators = GObjectPtr<GtkAccelGroup>::adopt(gtk_accel_group_new());
  gtk_window_add_accel_group(window.window, accelerators.get());
  GtkWidget* bar = gtk_menu_bar_new();
  for (const MenuItem& item : app.menu)
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), build_item(app, item, accelerators.get()));
  gtk_box_pack_start(window.content, bar, FALSE, FALSE, 0);
  gtk_widget_show_all(bar);
  window.menu_bar = bar;
}

Result<void> install_menu(App& app, const std::vector<MenuItem>& menu) {
  run_on_main(app, [&] {
    app.menu = menu;
    for (auto& [label, window] : app.windows) attach_menu_bar(app, *window);
  });
  return {};
}

}  // namespace oz
