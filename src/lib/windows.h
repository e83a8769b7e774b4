// Document windows: creation with the page scripts, labels and placement,
// titles, focus, the target window, pushes into pages and the page handlers.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "support/app_origin.h"

namespace oz {

struct Url;
struct Shell;
class Core;

inline constexpr std::string_view kWindowTitle = "오스트렐 오피스";

// The description of a new document window with the given label.
WindowSpec document_window_spec(Core& core, const std::string& label);
// Creates a document window; returns its label.
Result<std::string> create_document_window(Core& core);

std::vector<std::string> window_labels(Core& core);
std::optional<std::string> target_window_label(Core& core);
void focus_window(App& app, const std::string& label);
void set_document_title(App& app, const std::string& label, const std::string& name);

// The script that calls a function of the page's `__ostrelShell` with one
// argument, and ignores whatever it throws.
std::string page_call_script(std::string_view function, const Json& argument);
// The script that pushes an event into a page.
std::string push_script(std::string_view kind, const Json& payload);
void push_to_page(App& app, const std::string& label, std::string_view kind, const Json& payload);
bool holds_for_import(Shell& shell, const std::string& label, std::uint64_t load_generation);

bool on_navigation(const std::string& url);
NewWindowAnswer on_new_window(const std::string& url);
PermissionAnswer on_permission_request(PermissionKind kind);
void on_page_load(Core& core, const std::string& label, const PageLoadEvent& event);
bool on_download(App& app, const std::string& label, DownloadEvent& event);

}  // namespace oz
