/*
 * Builds the test host around the real application. run_host wraps the application's builder:
 * after the application's own setup, the web views get the host's settings, and the command
 * handler sends a command to the host's map only when its name is listed and the calling view
 * shows the application's origin; every other command goes to the application's handler.
 * running_core is set inside the builder callback, so host_core may only be used after run_app has
 * called it. Each walk over GTK windows runs through run_on_main, and print_line keeps output
 * lines from different threads whole.
 */
#include "host_lib.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app.h"
#include "lib/state.h"
#include "lib/windows.h"
#include "support/json_text.h"

namespace oz::e2e {

namespace {

// Only the exact text "1" turns a switch on; "true", "yes" or an empty value leave it off.
bool env_on(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string(value) == "1";
}

// The web view inside a window's widgets, or nullptr.
WebKitWebView* find_view(GtkWidget* widget) {
  // Depth-first search: a web view is returned at once, and a widget that is neither a view nor a
  // container ends its branch with nullptr.
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  // The child list is a new GList owned here, hence the g_list_free below; the loop stops at the
  // first view found, so only the first view in child order counts.
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* item = children; item != nullptr && found == nullptr; item = item->next)
    found = find_view(GTK_WIDGET(item->data));
  g_list_free(children);
  return found;
}

// Every web view of the process: the one in each top-level window.
template <class Fn>
void for_each_view(Fn fn) {
  // The list is new and must be freed, but the windows in it are not referenced, so only the list
  // itself is released.
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    if (WebKitWebView* view = find_view(GTK_WIDGET(item->data))) fn(view);
  }
  g_list_free(toplevels);
}

// Popups such as menus also appear among GTK's toplevels but are of type GTK_WINDOW_POPUP, so only
// visible windows of type GTK_WINDOW_TOPLEVEL are counted.
int shown_toplevels() {
  int count = 0;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    GtkWidget* widget = GTK_WIDGET(item->data);
    if (gtk_widget_get_visible(widget) &&
        gtk_window_get_window_type(GTK_WINDOW(widget)) == GTK_WINDOW_TOPLEVEL) {
      ++count;
    }
  }
  g_list_free(toplevels);
  return count;
}

// The page's console goes to standard output, where a failing test shows it.
void configure_views() {
  // The environment is read on every call, so a window that is built later and configured again
  // follows the same switch.
  bool mock_capture = env_on("OZ_E2E_MOCK_CAPTURE");
  for_each_view([&](WebKitWebView* view) {
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    if (mock_capture) {
      webkit_settings_set_enable_media_stream(settings, TRUE);
      webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
    }
  });
}

// Null until run_app calls the builder callback; host_core dereferences it without a check.
Core* running_core = nullptr;  // set before the application is built

// Used only for the command log: a raw body is shown by its length alone, so a large binary upload
// does not flood standard output; JSON arguments are printed compactly.
std::string describe_args(const CommandRequest& request) {
  if (const RawBody* body = raw_body(request)) {
    return "<bytes " + std::to_string(body->bytes.size) + ">";
  }
  return json_text(std::get<Json>(request.args));
}

}  // namespace

Core& host_core() { return *running_core; }

// configure_views walks GTK widgets, so it is sent to the main thread; this lets a task or a
// detached thread call it, as new_window in the host does.
void configure_web_views(App& app) { run_on_main(app, configure_views); }

void print_line(const std::string& line) {
  // The function-local mutex keeps lines from different threads from interleaving, and the flush
  // lets a test reading the pipe see each line at once instead of when the buffer fills.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

const RawBody* raw_body(const CommandRequest& request) {
  return std::get_if<RawBody>(&request.args);
}

// Fills `size` bytes from pattern_byte; a size of 0 gives an empty buffer.
Bytes pattern_bytes(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = pattern_byte(i);
  return bytes;
}

void add_common_commands(HostCommands& commands) {
  // A raw body carries no JSON to report, so it is printed as null; the window label is added only
  // to objects, so a reported array or number is printed unchanged.
  commands["test_report"] = [](App&, CommandRequest request) {
    Json report = raw_body(request) ? Json(nullptr) : std::get<Json>(request.args);
    if (report.is_object()) report["window"] = request.webview;
    print_line("REPORT " + json_text(report));
    request.responder.resolve(nullptr);
  };
  commands["test_scenario"] = [](App&, CommandRequest request) {
    const char* name = std::getenv("OZ_E2E_SCENARIO");
    request.responder.resolve(
        {{"name", name != nullptr ? Json(name) : Json(nullptr)}, {"label", request.webview}});
  };
  commands["test_windows"] = [](App& app, CommandRequest request) {
    int toplevels = 0;
    // toplevels is captured by reference and read on the next line, so this needs run_on_main to
    // have run the lambda by the time it returns.
    run_on_main(app, [&] { toplevels = shown_toplevels(); });
    request.responder.resolve({{"labels", window_labels(host_core())}, {"toplevels", toplevels}});
  };
  commands["test_titles"] = [](App& app, CommandRequest request) {
    Json titles = Json::array();
    run_on_main(app, [&] {
      GList* toplevels = gtk_window_list_toplevels();
      for (GList* item = toplevels; item != nullptr; item = item->next) {
        GtkWindow* window = GTK_WINDOW(item->data);
        // Same filter as shown_toplevels; a window without a title adds an empty text, so the
        // number of titles still equals the number of shown windows.
        if (gtk_widget_get_visible(GTK_WIDGET(window)) &&
            gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL) {
          const char* title = gtk_window_get_title(window);
          titles.push_back(title != nullptr ? title : "");
        }
      }
      g_list_free(toplevels);
    });
    // Sorting makes the answer independent of GTK's list order.
    std::sort(titles.begin(), titles.end());
    request.responder.resolve(titles);
  };
  // As after a quit every page agreed to: the pages are not asked again.
  commands["test_exit"] = [](App& app, CommandRequest request) {
    // Resolving before exit_app gives the page its answer before the process ends; quitting is
    // stored before exit_app, so anything that reads it during shutdown already sees it.
    request.responder.resolve(nullptr);
    host_core().shell().quitting.store(true);
    exit_app(app, 0);
  };
}

void run_host(HostCommands commands) {
  run_app([&commands](Core& core, AppBuilder& builder) {
    running_core = &core;
    auto setup = builder.setup;
    // The application's own setup runs first and its result is returned unchanged; configure_views
    // comes second, so it reaches the windows that setup built.
    builder.setup = [setup](App& app) {
      auto error = setup(app);
      configure_views();
      return error;
    };
    auto route = builder.command_handler;
    // Read once when the application is built, not on every command.
    bool log = env_on("OZ_E2E_LOG_COMMANDS");
    builder.command_handler = [route, log, commands = std::move(commands)](
                                  App& app, CommandRequest request) {
      if (log) print_line("COMMAND " + request.name + " " + describe_args(request));
      auto found = commands.find(request.name);
      if (found != commands.end()) {
        auto url = webview_url(app, request.webview);
        // Both the name and the caller's origin must match: a host command called from a page of
        // another origin, or from a view whose URL is unknown, falls through to the application's
        // handler like any other command.
        if (url && is_app_origin(*url)) return found->second(app, std::move(request));
      }
      route(app, std::move(request));
    };
  });
}

}  // namespace oz::e2e
