// Downloads a page starts: the window's handler decides the destination (or
// cancels) and hears how it ended.
#include "platform/gtk/app.h"

namespace oz {

namespace {

// State for one download, owned by the WebKitDownload through object data. The three signal
// handlers below receive it as their data. `handler` shares ownership of the window's on_download
// function.
struct DownloadWatch {
  App* app = nullptr;
  std::string label;
  std::shared_ptr<std::function<bool(App&, const std::string&, DownloadEvent&)>> handler;
  std::string url;
  // The failed signal sets this, and the finished signal reads it to report the outcome.
  bool failed = false;
};

gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer data) {
  auto& watch = *static_cast<DownloadWatch*>(data);
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  DownloadEvent event;
  event.kind = DownloadEvent::Kind::requested;
  event.url = watch.url;
  // Only the file-name part of WebKit's suggestion is kept, so a suggestion "a/b.pdf" becomes
  // "b.pdf" inside the user's download folder, or inside home when there is none.
  event.destination = std::filesystem::path(downloads != nullptr ? downloads : g_get_home_dir()) /
                      std::filesystem::path(suggested != nullptr ? suggested : "").filename();
  GTextPtr uri;
  // The handler gets the event by reference, so it may rewrite destination. When it returns false,
  // no URI is made.
  if ((*watch.handler)(*watch.app, watch.label, event)) {
    uri = GTextPtr::adopt(g_filename_to_uri(event.destination.c_str(), nullptr, nullptr));
  }
  // A null URI means either a refusal or a destination that could not become a file URI. Both
  // cancel the download. Returning TRUE in both cases stops other handlers from deciding.
  if (!uri) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // Overwriting is allowed because the handler has already accepted this exact path.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri.get());
  return TRUE;
}

void on_download_failed(WebKitDownload*, GError*, gpointer data) {
  static_cast<DownloadWatch*>(data)->failed = true;
}

void on_download_finished(WebKitDownload* download, gpointer data) {
  auto& watch = *static_cast<DownloadWatch*>(data);
  DownloadEvent event;
  event.kind = DownloadEvent::Kind::finished;
  event.url = watch.url;
  event.success = !watch.failed;
  // A download cancelled before a destination was set has none, so final_path stays empty.
  if (const char* destination = webkit_download_get_destination(download)) {
    GTextPtr path = GTextPtr::adopt(g_filename_from_uri(destination, nullptr, nullptr));
    if (path) event.final_path = std::filesystem::path(path.get());
  }
  (*watch.handler)(*watch.app, watch.label, event);
}

// A download from a view with no known window, or whose window has an empty or unset handler, is
// left alone.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  Window* window = view != nullptr ? window_of_view(view) : nullptr;
  if (window == nullptr || !window->spec.on_download || !*window->spec.on_download) return;
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  auto* watch = new DownloadWatch{static_cast<App*>(data), window->label, window->spec.on_download,
                                  uri != nullptr ? uri : ""};
  // The destroy notify deletes the watch when the download is finalized, so the watch lives
  // exactly as long as the signals that use it.
  g_object_set_data_full(G_OBJECT(download), "ostrel-download", watch,
                         [](gpointer watch) { delete static_cast<DownloadWatch*>(watch); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), watch);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), watch);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), watch);
}

}  // namespace

void connect_downloads(App& app) {
  // The App pointer is the data of every download's watch, so the App must outlive the web
  // context's downloads.
  g_signal_connect(app.web_context, "download-started", G_CALLBACK(on_download_started), &app);
}

}  // namespace oz
