// File dialogs and the message box of the WebKitGTK backend. Each runs
// modally on the main thread; a caller on another thread waits for it.
#include <cctype>

#include "platform/gtk/app.h"

namespace oz {

namespace {

// "hwp" -> "*.[hH][wW][pP]": extensions match in any letter case.
std::string any_case_pattern(const std::string& extension) {
  // The wildcard stays bare so the filter matches every file, not only names that end in a literal
  // ".*".
  if (extension == "*") return "*";
  std::string pattern = "*.";
  for (unsigned char c : extension) {
    if (std::isalpha(c)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(c));
      pattern += static_cast<char>(std::toupper(c));
      pattern += ']';
    } else if (c == '[' || c == ']' || c == '*' || c == '?') {
      pattern += '[';
      pattern += static_cast<char>(c);
      pattern += ']';
    } else {
      // Digits and any other characters pass through as they are, so "mp3" gives "*.[mM][pP]3".
      pattern += static_cast<char>(c);
    }
  }
  return pattern;
}

// Serves all three public chooser dialogs. It builds the dialog on the main thread, runs it and
// returns the chosen paths, which is empty when the user cancels. The lambda writes into `chosen`
// by reference, so the vector is read only after run_on_main has come back.
std::vector<std::filesystem::path> run_chooser(App& app, const DialogOptions& options,
                                               GtkFileChooserAction action, bool many) {
  std::vector<std::filesystem::path> chosen;
  run_on_main(app, [&] {
    GtkWindow* parent = nullptr;
    // A parent label that names no open window leaves the dialog without a parent instead of
    // failing.
    if (options.parent) {
      if (Window* window = window_for(app, *options.parent)) parent = window->window;
    }
    // Adopting the new dialog's reference releases it when the lambda ends, after the run is over.
    auto dialog = GObjectPtr<GtkFileChooserNative>::adopt(gtk_file_chooser_native_new(
        options.title ? options.title->c_str() : nullptr, parent, action, nullptr, nullptr));
    auto* chooser = GTK_FILE_CHOOSER(dialog.get());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog.get()), TRUE);
    gtk_file_chooser_set_select_multiple(chooser, many);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      // Only a save dialog asks before replacing an existing file and takes a suggested name.
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (options.file_name) gtk_file_chooser_set_current_name(chooser, options.file_name->c_str());
    }
    if (options.start_folder) {
      gtk_file_chooser_set_current_folder(chooser, options.start_folder->c_str());
    }
    for (const auto& filter : options.filters) {
      GtkFileFilter* file_filter = gtk_file_filter_new();  // floating: the chooser takes it
      gtk_file_filter_set_name(file_filter, filter.name.c_str());
      for (const auto& extension : filter.extensions) {
        gtk_file_filter_add_pattern(file_filter, any_case_pattern(extension).c_str());
      }
      gtk_file_chooser_add_filter(chooser, file_filter);
    }
    // The run blocks until the user answers. Any response other than accept, such as cancel or
    // closing the dialog, leaves `chosen` empty.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog.get())) == GTK_RESPONSE_ACCEPT) {
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      for (GSList* name = names; name != nullptr; name = name->next) {
        // Each name is copied into a path before the list and its strings are freed below.
        chosen.emplace_back(static_cast<const char*>(name->data));
      }
      g_slist_free_full(names, g_free);  // a list of owned strings: freed whole here
    }
  });
  return chosen;
}

// The vector is taken by value so the front path can be moved out. An empty result, as after a
// cancel, gives nullopt.
std::optional<std::filesystem::path> first(std::vector<std::filesystem::path> paths) {
  if (paths.empty()) return std::nullopt;
  return std::move(paths.front());
}

}  // namespace

std::optional<std::filesystem::path> native_save_dialog(App& app, const DialogOptions& options) {
  return first(run_chooser(app, options, GTK_FILE_CHOOSER_ACTION_SAVE, false));
}

std::optional<std::filesystem::path> native_open_dialog(App& app, const DialogOptions& options) {
  return first(run_chooser(app, options, GTK_FILE_CHOOSER_ACTION_OPEN, false));
}

std::vector<std::filesystem::path> native_open_many_dialog(App& app, const DialogOptions& options) {
  return run_chooser(app, options, GTK_FILE_CHOOSER_ACTION_OPEN, true);
}

void native_alert(App& app, const std::string& title, const std::string& message,
                  AlertLevel level) {
  // Any level other than warning or error is shown as information.
  const GtkMessageType type = level == AlertLevel::warning ? GTK_MESSAGE_WARNING
                              : level == AlertLevel::error ? GTK_MESSAGE_ERROR
                                                           : GTK_MESSAGE_INFO;
  run_on_main(app, [&] {
    // The message goes through "%s", so a '%' in it is shown as text and never read as a format.
    // The box has no parent window.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK,
                                               "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // This blocks until OK is pressed or the box is closed. The widget is then destroyed
    // explicitly.
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
  });
}

}  // namespace oz
