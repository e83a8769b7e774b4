// Windows
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/result.h"

namespace oz {

// Declares the window and web-view calls a backend provides. build_webview_window takes a
// WindowSpec, and the later calls name a window by a label string such as the spec's own. The spec
// carries the page, title, sizes, an optional logical position, init scripts and callbacks for
// navigation, new windows, page loads, downloads and permission requests. Queries answer through
// std::optional, and positions and sizes come back in integer physical units, unlike the spec's
// doubles.
struct App;  // the running application, defined by the backend

struct InitScript {
  std::string source;
  bool main_frame_only = false;
};

struct PageLoadEvent {
  enum class Kind { started, finished } kind = Kind::finished;
  std::string url;
};

struct DownloadEvent {
  enum class Kind { requested, finished } kind = Kind::requested;
  std::string url;
  // The download callback receives the event by non-const reference, so for a requested download
  // it may replace this path.
  std::filesystem::path destination;                // requested: suggested, may be replaced
  std::optional<std::filesystem::path> final_path;  // finished
  bool success = false;                             // finished
};

enum class PermissionKind { camera, microphone, camera_and_microphone, other };
enum class PermissionAnswer { allow, deny };
enum class NewWindowAnswer { allow, deny };

// Logical coordinates are doubles, while PhysicalPosition and PhysicalSize use integers;
// window_scale_factor reports a window's scale.
struct LogicalPosition {
  double x = 0;
  double y = 0;
};

struct WindowSpec {
  std::string label;
  std::string url;
  std::string title;
  double width = 0;
  double height = 0;
  double min_width = 0;
  double min_height = 0;
  std::optional<LogicalPosition> position;
  std::vector<InitScript> scripts;
  std::function<bool(const std::string& url)> on_navigation;
  std::function<NewWindowAnswer(const std::string& url)> on_new_window;
  std::function<void(App&, const std::string& label, const PageLoadEvent&)> on_page_load;
  // The only callback held through a shared pointer, and the only one given its event by non-const
  // reference.
  std::shared_ptr<std::function<bool(App&, const std::string& label, DownloadEvent&)>> on_download;
  std::function<PermissionAnswer(PermissionKind)> on_permission_request;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct Monitor {
  PhysicalPosition position;
  PhysicalSize size;
};

Result<void> build_webview_window(App&, const WindowSpec&);
bool find_window(App&, const std::string& label);
void eval_in_page(App&, const std::string& label, std::string script);
void window_unminimize(App&, const std::string& label);
void window_show(App&, const std::string& label);
void window_set_focus(App&, const std::string& label);
void window_set_title(App&, const std::string& label, std::string title);
void window_close(App&, const std::string& label);
std::optional<bool> window_is_focused(App&, const std::string& label);
std::optional<bool> window_is_maximized(App&, const std::string& label);
std::optional<bool> window_is_fullscreen(App&, const std::string& label);
std::optional<PhysicalPosition> window_outer_position(App&, const std::string& label);
std::optional<PhysicalSize> window_inner_size(App&, const std::string& label);
std::optional<double> window_scale_factor(App&, const std::string& label);
std::optional<Monitor> window_current_monitor(App&, const std::string& label);
// The URL the web view of that window shows now.
std::optional<std::string> webview_url(App&, const std::string& label);

}  // namespace oz
