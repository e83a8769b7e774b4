/*
 * Creates and tracks document windows and talks to their pages. A new window's label is reserved
 * in the Shell's registry before the platform builds the window, and removed again if building
 * fails. The window is cascaded from the current target window. When a page finishes loading, its
 * entry is marked loaded, any open close question is answered, and queued opens, the What's New
 * notice and the update state are pushed to it by script. Navigation is limited to the app origin
 * and to blob and about URLs. New windows and permissions are always denied, and downloads ask for
 * a save location.
 */
#include "lib/windows.h"

#include <algorithm>
#include <chrono>

#include "lib/embedded.h"
#include "lib/open.h"
#include "lib/open_paths.h"
#include "lib/state.h"
#include "support/app_origin.h"
#include "support/guarded.h"
#include "support/json_text.h"
#include "support/text.h"
#include "support/url.h"

namespace oz {

namespace {

constexpr double kWidth = 1440, kHeight = 900, kMinWidth = 900, kMinHeight = 600;
constexpr double kCascadeStep = 30, kMonitorInset = 20;

// Places a new window 30 points right and down from the source window, or 20
// points inside its monitor when that would cross the monitor's right or
// bottom edge. Windows next to a maximized or full-screen one get the default.
void apply_cascade(App& app, const std::string& source, WindowSpec& spec) {
  // A maximized or full-screen source leaves spec untouched, so the default size and placement
  // apply.
  if (window_is_maximized(app, source).value_or(false)) return;
  if (window_is_fullscreen(app, source).value_or(false)) return;
  auto position = window_outer_position(app, source);
  auto size = window_inner_size(app, source);
  auto scale = window_scale_factor(app, source);
  if (!position || !size || !scale) return;
  // Position and size come in physical pixels. The steps are scaled and the results divided by the
  // scale: at scale 2, an outer x of 200 becomes 260, stored as logical 130.
  const double s = *scale, w = size->width, h = size->height;
  double x = position->x + kCascadeStep * s;
  double y = position->y + kCascadeStep * s;
  if (auto monitor = window_current_monitor(app, source)) {
    const double mx = monitor->position.x, my = monitor->position.y;
    // Only the monitor's right and bottom edges are checked, and crossing either moves both x and
    // y to the inset corner. Without a monitor the cascade is not checked.
    if (x + w > mx + monitor->size.width || y + h > my + monitor->size.height) {
      x = mx + kMonitorInset * s;
      y = my + kMonitorInset * s;
    }
  }
  // The new window takes the source's inner size, not the default 1440 by 900.
  spec.width = w / s;
  spec.height = h / s;
  spec.position = LogicalPosition{x / s, y / s};
}

}  // namespace

WindowSpec document_window_spec(Core& core, const std::string& label) {
  WindowSpec spec;
  spec.label = label;
  spec.url = std::string(kAppScheme) + "://" + std::string(kAppHost) + "/index.html";
  spec.title = std::string(kWindowTitle);
  spec.width = kWidth;
  spec.height = kHeight;
  spec.min_width = kMinWidth;
  spec.min_height = kMinHeight;
  // The bridge script has its __OO_STORE_MANAGED__ placeholder replaced with "no" before it is
  // injected.
  spec.scripts = {
      {std::string(embedded_file("page-scripts/polyfill.js")), false},
      {replace_all(std::string(embedded_file("page-scripts/bridge.js")), "__OO_STORE_MANAGED__",
                   "no"),
       true},
      {std::string(embedded_file("page-scripts/import.js")), true},
  };
  spec.on_navigation = on_navigation;
  spec.on_new_window = on_new_window;
  // This handler captures core by reference, so core must outlive the window.
  spec.on_page_load = [&core](App&, const std::string& label, const PageLoadEvent& event) {
    on_page_load(core, label, event);
  };
  spec.on_download =
      std::make_shared<std::function<bool(App&, const std::string&, DownloadEvent&)>>(on_download);
  spec.on_permission_request = on_permission_request;
  return spec;
}

Result<std::string> create_document_window(Core& core) {
  App& app = core.app();
  // The source is the target window, and it is dropped when the platform no longer knows it, so
  // the cascade only measures a live window.
  std::optional<std::string> source = target_window_label(core);
  if (source && !find_window(app, *source)) source.reset();

  Shell& state = core.shell();
  std::string label;
  {
    // The entry exists before the window is built, because on_page_load ignores windows without
    // one. The first window gets "main"; later ones get w1, w2 and so on from a counter that is
    // never reset, so "main" can come back but a w-label is not reused.
    auto windows = state.windows.lock();
    if (!windows->count("main")) {
      label = "main";
    } else {
      label = "w" + std::to_string(state.window_counter.fetch_add(1) + 1);
    }
    (*windows)[label] = WindowEntry{};
  }

  WindowSpec spec = document_window_spec(core, label);
  // A start address that does not parse is a programming error and ends the process.
  if (!parse_url(spec.url)) fatal("the start page's address does not parse");
  if (source) apply_cascade(app, *source, spec);

  if (auto built = build_webview_window(app, spec); !built) {
    // A failed build removes the reserved entry, so the label does not linger without a window.
    state.windows.lock()->erase(label);
    return unexpected(built.error());
  }
  return label;
}

std::vector<std::string> window_labels(Core& core) {
  std::vector<std::string> labels;
  {
    auto windows = core.shell().windows.lock();
    for (const auto& [label, entry] : *windows) labels.push_back(label);
  }
  // Sorting makes the fallback choices in target_window_label deterministic.
  std::sort(labels.begin(), labels.end());  // std::string compares bytes as unsigned
  return labels;
}

// The target is the first focused window in sorted order, else the last focused one if it still
// exists, else "main", else the lowest label. It is nullopt only when there are no windows.
std::optional<std::string> target_window_label(Core& core) {
  const std::vector<std::string> labels = window_labels(core);
  for (const std::string& label : labels)
    if (window_is_focused(core.app(), label).value_or(false)) return label;
  {
    auto last = core.shell().last_focused.lock();
    if (*last && std::find(labels.begin(), labels.end(), **last) != labels.end()) return **last;
  }
  if (labels.empty()) return std::nullopt;
  if (std::find(labels.begin(), labels.end(), "main") != labels.end()) return "main";
  return labels.front();
}

void focus_window(App& app, const std::string& label) {
  if (!find_window(app, label)) return;
  // Unminimize and show run before focus, so a minimized or hidden window is restored as well as
  // focused.
  window_unminimize(app, label);
  window_show(app, label);
  window_set_focus(app, label);
}

void set_document_title(App& app, const std::string& label, const std::string& name) {
  if (!find_window(app, label)) return;
  std::string title(kWindowTitle);
  // An empty name leaves the plain application title. For example, "a.docx" gives "a.docx - "
  // followed by that title.
  if (!name.empty()) title = name + " - " + title;
  window_set_title(app, label, std::move(title));
}

// The argument is serialized as JSON. The try/catch keeps a missing shell object, or a call that
// throws, from raising an error in the page.
std::string page_call_script(std::string_view function, const Json& argument) {
  return "try{window.__ostrelShell." + std::string(function) + "(" + json_text(argument) +
         ")}catch(e){}";
}

// Evaluates to nothing when the page has not defined __ostrelShell, so a push made before the
// bridge exists is dropped.
std::string push_script(std::string_view kind, const Json& payload) {
  return "window.__ostrelShell&&window.__ostrelShell.push(" + json_text(Json(kind)) + "," +
         json_text(payload) + ");";
}

void push_to_page(App& app, const std::string& label, std::string_view kind, const Json& payload) {
  if (!find_window(app, label)) return;
  eval_in_page(app, label, push_script(kind, payload));
}

// Only the first load of the import window, while an import is pending, holds its queued opens.
// Later loads, other windows, or no pending import release them.
bool holds_for_import(Shell& state, const std::string& label, std::uint64_t load_generation) {
  if (load_generation > 1) return false;
  if (!state.pending_import.lock()->has_value()) return false;
  auto importer = state.import_window.lock();
  return *importer && **importer == label;
}

bool on_navigation(const std::string& url) {
  auto parsed = parse_url(url);
  if (!parsed) return false;
  // A URL that does not parse is refused.
  return is_app_origin(*parsed) || parsed->scheme == "blob" || parsed->scheme == "about";
}

NewWindowAnswer on_new_window(const std::string&) { return NewWindowAnswer::deny; }

PermissionAnswer on_permission_request(PermissionKind) { return PermissionAnswer::deny; }

void on_page_load(Core& core, const std::string& label, const PageLoadEvent& event) {
  if (event.kind != PageLoadEvent::Kind::finished) return;
  App& app = core.app();
  Shell& state = core.shell();

  std::vector<Json> opens;
  bool reset_title = false;
  // Under the registry lock, the entry is marked loaded, a pending close question is answered
  // keep-open, and the document state is cleared, since a fresh load shows no document.
  const bool found = with_entry(state, label, [&](WindowEntry& entry) {
    entry.loaded = true;
    entry.load_generation += 1;
    if (auto question = std::move(entry.close_check)) answer_close_check(*question, false);
    entry.has_document = false;
    entry.doc_token.reset();
    if (!holds_for_import(state, label, entry.load_generation)) opens.swap(entry.queued_opens);
    // With no opens to deliver, the title is reset unless a document sent within the last 15,000
    // ms is still on its way.
    if (opens.empty()) {
      reset_title = !is_pending_open_fresh(app, entry.pending_open);
    }
  });
  // A window unknown to the registry gets no pushes.
  if (!found) return;

  for (const Json& payload : opens) push_to_page(app, label, "open", payload);
  if (reset_title) set_document_title(app, label, "");

  // The What's New notice is taken out once, so only the first window to finish loading receives
  // it.
  if (auto since = std::exchange(*state.whats_new_since.lock(), std::nullopt))
    push_to_page(app, label, "whatsnew", Json{{"since", *since}});

  // update_state is copied out, so its lock is released before update_target's lock is taken.
  std::optional<Json> update = *state.update_state.lock();
  if (update && *state.update_target.lock() == label) push_to_page(app, label, "update", *update);
}

bool on_download(App& app, const std::string&, DownloadEvent& event) {
  // A finished download is accepted unchanged; only the start of a download goes through the save
  // dialog.
  if (event.kind == DownloadEvent::Kind::finished) return true;
  std::string name = utf8_lossy(event.destination.filename().string());
  // Empty, "." or ".." names become "document", so the dialog suggests a usable name.
  if (name.empty() || name == "." || name == "..") name = "document";
  DialogOptions options;
  options.file_name = name;
  auto chosen = native_save_dialog(app, options);
  // Cancelling the dialog refuses the download.
  if (!chosen) return false;
  event.destination = *chosen;
  return true;
}

}  // namespace oz
