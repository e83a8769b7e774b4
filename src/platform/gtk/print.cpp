// Printing a window's page: the print dialog over the window, then the web
// view's print operation with the printer, settings and page setup chosen in
// it. Nothing waits in a nested loop: the dialog and the operation report by
// signals, so the application goes on handling events meanwhile. The end of
// the window ends the print as not printed.
#include <gtk/gtkunixprint.h>

#include "platform/gtk/app.h"

namespace oz {

namespace {

// One print, from dialog to end. show_print_dialog allocates it on the heap, and only finish
// deletes it. `label` lets on_response look the window up again. `window` is the GtkWindow whose
// destroy signal ends the job.
struct PrintJob {
  App* app = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  std::function<void(bool)> done;
  // Non-null only while the print dialog exists.
  GtkWidget* dialog = nullptr;
  // Set only after the user accepts and the WebKit operation is made.
  GObjectPtr<WebKitPrintOperation> operation;
  bool failed = false;
};

// Ends the job once: no signal reaches it afterwards.
void finish(PrintJob* job, bool printed) {
  // Every handler with this job as its data is removed from the window, the operation and the
  // dialog before the job is deleted, so no later signal reaches freed memory.
  g_signal_handlers_disconnect_by_data(job->window, job);
  if (job->operation) g_signal_handlers_disconnect_by_data(job->operation.get(), job);
  if (GtkWidget* dialog = std::exchange(job->dialog, nullptr)) {
    g_signal_handlers_disconnect_by_data(dialog, job);
    // Destroying the dialog emits its destroy signal, but that handler is already gone, so finish
    // is not entered twice.
    gtk_widget_destroy(dialog);
  }
  // `done` is moved out before the delete so it can still be called, and it runs last, once none
  // of the job is left.
  auto done = std::move(job->done);
  delete job;
  done(printed);
}

// Closing the window during the dialog or during the printing ends the job as not printed.
void on_window_destroyed(GtkWidget*, gpointer data) { finish(static_cast<PrintJob*>(data), false); }

void on_dialog_destroyed(GtkWidget*, gpointer data) {
  auto* job = static_cast<PrintJob*>(data);
  // The dialog is already being destroyed, so it is cleared and finish does not destroy it again.
  job->dialog = nullptr;
  finish(job, false);
}

// Only marked here. The finished signal comes afterwards and reports the result.
void on_failed(WebKitPrintOperation*, GError*, gpointer data) {
  static_cast<PrintJob*>(data)->failed = true;
}

void on_finished(WebKitPrintOperation*, gpointer data) {
  auto* job = static_cast<PrintJob*>(data);
  finish(job, !job->failed);
}

// Any answer other than Print, or a window that closed in the meantime, ends the job as not
// printed.
void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* job = static_cast<PrintJob*>(data);
  Window* window = window_for(*job->app, job->label);
  if (response != GTK_RESPONSE_OK || window == nullptr) return finish(job, false);

  auto* print_dialog = GTK_PRINT_UNIX_DIALOG(dialog);
  // The settings getter returns a new object, hence adopt. The page setup belongs to the dialog,
  // hence ref, so it survives the dialog's destruction below.
  auto settings =
      GObjectPtr<GtkPrintSettings>::adopt(gtk_print_unix_dialog_get_settings(print_dialog));
  // The chosen printer is written into the settings so that the operation prints there.
  if (GtkPrinter* printer = gtk_print_unix_dialog_get_selected_printer(print_dialog))
    gtk_print_settings_set_printer(settings.get(), gtk_printer_get_name(printer));
  auto page_setup =
      GObjectPtr<GtkPageSetup>::ref(gtk_print_unix_dialog_get_page_setup(print_dialog));
  // The next dialog starts from these choices.
  job->app->print_settings =
      GObjectPtr<GtkPrintSettings>::adopt(gtk_print_settings_copy(settings.get()));
  job->app->page_setup = GObjectPtr<GtkPageSetup>::adopt(gtk_page_setup_copy(page_setup.get()));

  // The handlers are disconnected before destroying the dialog, so on_dialog_destroyed does not
  // finish a job that is about to print.
  g_signal_handlers_disconnect_by_data(job->dialog, job);
  gtk_widget_destroy(std::exchange(job->dialog, nullptr));

  job->operation =
      GObjectPtr<WebKitPrintOperation>::adopt(webkit_print_operation_new(window->view));
  webkit_print_operation_set_print_settings(job->operation.get(), settings.get());
  webkit_print_operation_set_page_setup(job->operation.get(), page_setup.get());
  g_signal_connect(job->operation.get(), "failed", G_CALLBACK(on_failed), job);
  g_signal_connect(job->operation.get(), "finished", G_CALLBACK(on_finished), job);
  // The operation prints with the settings given here, and its result arrives through the failed
  // and finished signals.
  webkit_print_operation_print(job->operation.get());
}

void show_print_dialog(App& app, Window& window, std::function<void(bool)> done) {
  auto* job = new PrintJob{&app, window.label, window.window, std::move(done)};
  GtkWidget* dialog = gtk_print_unix_dialog_new(nullptr, window.window);
  auto* print_dialog = GTK_PRINT_UNIX_DIALOG(dialog);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  gtk_print_unix_dialog_set_manual_capabilities(
      print_dialog,
      static_cast<GtkPrintCapabilities>(
          GTK_PRINT_CAPABILITY_NUMBER_UP | GTK_PRINT_CAPABILITY_NUMBER_UP_LAYOUT |
          GTK_PRINT_CAPABILITY_PAGE_SET | GTK_PRINT_CAPABILITY_REVERSE |
          GTK_PRINT_CAPABILITY_COPIES | GTK_PRINT_CAPABILITY_COLLATE | GTK_PRINT_CAPABILITY_SCALE));
  // Paper and orientation are chosen inside the print dialog itself.
  gtk_print_unix_dialog_set_embed_page_setup(print_dialog, TRUE);
  if (app.print_settings)
    gtk_print_unix_dialog_set_settings(print_dialog, app.print_settings.get());
  if (app.page_setup) gtk_print_unix_dialog_set_page_setup(print_dialog, app.page_setup.get());
  job->dialog = dialog;
  // Printing is tied to the window's life through this destroy handler.
  g_signal_connect(window.window, "destroy", G_CALLBACK(on_window_destroyed), job);
  g_signal_connect(dialog, "destroy", G_CALLBACK(on_dialog_destroyed), job);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), job);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

// The label is copied into the task and `done` is moved into it. If no window has that label when
// the task runs, nothing is shown and `done` is dropped without being called.
void print_webview(App& app, const std::string& label, std::function<void(bool)> done) {
  run_or_post(app, [&app, label, done = std::move(done)]() mutable {
    if (Window* window = window_for(app, label)) show_print_dialog(app, *window, std::move(done));
  });
}

}  // namespace oz
