// The application menu of the WebKitGTK backend: a GMenu installed as the
// GtkApplication's menu bar, which every application window shows above its
// web view. A standard item is an action of the application that does the
// platform's work on the active window, with the platform's shortcut; an item
// of the shell's own goes to the menu-event handler. Separators split a
// submenu into sections.
#include <algorithm>
#include <array>

#include "platform/gtk/app.h"

namespace oz {

namespace {

struct Standard {
  MenuRole role;
  const char* action;
  const char* shortcut;      // nullptr: none
  const char* edit_command;  // done in the active window's web view; nullptr: none
};

constexpr std::array<Standard, 12> kStandard = {{
    {MenuRole::about, "about", nullptr, nullptr},
    {MenuRole::hide, "hide", nullptr, nullptr},
    {MenuRole::hide_others, "hide-others", nullptr, nullptr},
    {MenuRole::show_all, "show-all", nullptr, nullptr},
    {MenuRole::quit, "quit", "<Primary>q", nullptr},
    {MenuRole::undo, "undo", "<Primary>z", WEBKIT_EDITING_COMMAND_UNDO},
    {MenuRole::redo, "redo", "<Primary><Shift>z", WEBKIT_EDITING_COMMAND_REDO},
    {MenuRole::cut, "cut", "<Primary>x", WEBKIT_EDITING_COMMAND_CUT},
    {MenuRole::copy, "copy", "<Primary>c", WEBKIT_EDITING_COMMAND_COPY},
    {MenuRole::paste, "paste", "<Primary>v", WEBKIT_EDITING_COMMAND_PASTE},
    {MenuRole::select_all, "select-all", "<Primary>a", WEBKIT_EDITING_COMMAND_SELECT_ALL},
    {MenuRole::fullscreen, "fullscreen", "F11", nullptr},
}};

constexpr const char* kItemAction = "item";          // the shell's own items, by id
constexpr const char* kDisabledAction = "disabled";  // items that can never be chosen
constexpr const char* kCloseAction = "close-window";

const Standard* standard_of(MenuRole role) {
  for (const Standard& standard : kStandard)
    if (standard.role == role) return &standard;
  return nullptr;
}

std::string app_action(const char* name) { return std::string("app.") + name; }

// The window that has the focus, or nullptr.
Window* active_window(App& app) {
  GtkWindow* active = gtk_application_get_active_window(app.application);
  for (auto& [label, window] : app.windows)
    if (window->window == active) return window.get();
  return nullptr;
}

void toggle_fullscreen(Window& window) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window.window));
  bool fullscreen = gdk_window != nullptr &&
                    (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  if (fullscreen) {
    gtk_window_unfullscreen(window.window);
  } else {
    gtk_window_fullscreen(window.window);
  }
}

void run_standard(App& app, const Standard& standard) {
  if (standard.edit_command != nullptr) {
    if (Window* window = active_window(app))
      webkit_web_view_execute_editing_command(window->view, standard.edit_command);
    return;
  }
  switch (standard.role) {
    case MenuRole::about: {
      // What the application itself declares: its name and icon.
      GtkWidget* about = gtk_about_dialog_new();
      if (Window* window = active_window(app)) {
        gtk_window_set_transient_for(GTK_WINDOW(about), window->window);
        gtk_window_set_destroy_with_parent(GTK_WINDOW(about), TRUE);
      }
      g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_window_present(GTK_WINDOW(about));
      break;
    }
    case MenuRole::hide:
      for (auto& [label, window] : app.windows) gtk_window_iconify(window->window);
      break;
    case MenuRole::hide_others:
      // An X11 client has no say over other applications' windows.
      break;
    case MenuRole::show_all:
      for (auto& [label, window] : app.windows) {
        gtk_window_deiconify(window->window);
        gtk_window_present(window->window);
      }
      break;
    case MenuRole::quit:
      request_exit(app, std::nullopt);
      break;
    case MenuRole::fullscreen:
      if (Window* window = active_window(app)) toggle_fullscreen(*window);
      break;
    default:
      break;
  }
}

struct ActionTarget {
  App* app;
  const Standard* standard;
};

void on_standard(GSimpleAction*, GVariant*, gpointer data) {
  auto* target = static_cast<ActionTarget*>(data);
  run_standard(*target->app, *target->standard);
}

void on_item(GSimpleAction*, GVariant* parameter, gpointer data) {
  App& app = *static_cast<App*>(data);
  if (app.builder.on_menu_event)
    app.builder.on_menu_event(app, g_variant_get_string(parameter, nullptr));
}

void on_close_window(GSimpleAction*, GVariant*, gpointer data) {
  if (Window* window = active_window(*static_cast<App*>(data))) gtk_window_close(window->window);
}

void add_action(App& app, const char* name, const GVariantType* parameter, GCallback activate,
                gpointer data) {
  auto action = GObjectPtr<GSimpleAction>::adopt(g_simple_action_new(name, parameter));
  g_signal_connect(action.get(), "activate", activate, data);
  g_action_map_add_action(G_ACTION_MAP(app.application), G_ACTION(action.get()));
}

// Appends the items to `menu`, one section between separators; notes the
// standard roles it met. Fails on an item it cannot make.
Result<void> fill(GMenu* menu, const std::vector<MenuItem>& items, std::vector<MenuRole>& roles) {
  auto section = GObjectPtr<GMenu>::adopt(g_menu_new());
  auto close_section = [&] {
    if (g_menu_model_get_n_items(G_MENU_MODEL(section.get())) > 0)
      g_menu_append_section(menu, nullptr, G_MENU_MODEL(section.get()));
    section = GObjectPtr<GMenu>::adopt(g_menu_new());
  };
  for (const MenuItem& item : items) {
    if (item.separator) {
      close_section();
      continue;
    }
    if (item.label.empty()) return unexpected("a menu item without a label cannot be made");
    if (!item.submenu.empty()) {
      auto submenu = GObjectPtr<GMenu>::adopt(g_menu_new());
      if (auto filled = fill(submenu.get(), item.submenu, roles); !filled) return filled;
      g_menu_append_submenu(section.get(), item.label.c_str(), G_MENU_MODEL(submenu.get()));
      continue;
    }
    auto entry = GObjectPtr<GMenuItem>::adopt(g_menu_item_new(item.label.c_str(), nullptr));
    const Standard* standard = standard_of(item.role);
    if (!item.enabled) {
      g_menu_item_set_detailed_action(entry.get(), app_action(kDisabledAction).c_str());
    } else if (standard != nullptr) {
      g_menu_item_set_detailed_action(entry.get(), app_action(standard->action).c_str());
      roles.push_back(item.role);
    } else if (item.role == MenuRole::none && !item.id.empty()) {
      g_menu_item_set_action_and_target_value(entry.get(), app_action(kItemAction).c_str(),
                                              g_variant_new_string(item.id.c_str()));
    } else {
      return unexpected("the menu item " + item.label + " has nothing to do");
    }
    g_menu_append_item(section.get(), entry.get());
  }
  close_section();
  return {};
}

gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer) {
  auto* window = GTK_WINDOW(widget);
  // The web view answers at once and hands a key its page did not take back
  // to the window, which then comes here again and finds the shortcut.
  if (gtk_window_propagate_key_event(window, event)) return TRUE;
  if (gtk_window_activate_key(window, event)) return TRUE;
  // Not the window's default handler: it would hand the key to the page again.
  gtk_bindings_activate_event(G_OBJECT(window), event);
  return TRUE;
}

}  // namespace

void add_app_actions(App& app) {
  for (const Standard& standard : kStandard) {
    add_action(app, standard.action, nullptr, G_CALLBACK(on_standard),
               new ActionTarget{&app, &standard});  // kept for the life of the process
  }
  add_action(app, kItemAction, G_VARIANT_TYPE_STRING, G_CALLBACK(on_item), &app);
  auto disabled = GObjectPtr<GSimpleAction>::adopt(g_simple_action_new(kDisabledAction, nullptr));
  g_simple_action_set_enabled(disabled.get(), FALSE);
  g_action_map_add_action(G_ACTION_MAP(app.application), G_ACTION(disabled.get()));
  add_action(app, kCloseAction, nullptr, G_CALLBACK(on_close_window), &app);
  const char* close_keys[] = {"<Primary>w", nullptr};
  gtk_application_set_accels_for_action(app.application, app_action(kCloseAction).c_str(),
                                        close_keys);
}

void connect_shortcuts(Window& window) {
  g_signal_connect(window.window, "key-press-event", G_CALLBACK(on_key_press), nullptr);
}

Result<void> install_menu(App& app, const std::vector<MenuItem>& menu) {
  Result<void> installed;
  run_on_main(app, [&] {
    auto bar = GObjectPtr<GMenu>::adopt(g_menu_new());
    std::vector<MenuRole> roles;
    installed = fill(bar.get(), menu, roles);
    if (!installed) return;
    gtk_application_set_menubar(app.application, G_MENU_MODEL(bar.get()));
    // A standard item brings its shortcut; without the item there is none.
    for (const Standard& standard : kStandard) {
      const bool shown = std::find(roles.begin(), roles.end(), standard.role) != roles.end();
      const char* keys[] = {shown ? standard.shortcut : nullptr, nullptr};
      gtk_application_set_accels_for_action(app.application, app_action(standard.action).c_str(),
                                            keys);
    }
  });
  return installed;
}

}  // namespace oz
