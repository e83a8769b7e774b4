// Dialogs (shown on the main thread; other threads wait for them)
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace oz {

struct App;  // the running application, defined by the backend

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct DialogOptions {
  std::optional<std::string> parent;  // window label
  std::optional<std::string> title;
  std::optional<std::filesystem::path> start_folder;
  std::optional<std::string> file_name;
  std::vector<FileFilter> filters;
};

std::optional<std::filesystem::path> native_save_dialog(App&, const DialogOptions&);
std::optional<std::filesystem::path> native_open_dialog(App&, const DialogOptions&);
std::vector<std::filesystem::path> native_open_many_dialog(App&, const DialogOptions&);
enum class AlertLevel { info, warning, error };
// An application-modal message box with one OK button and no parent window.
void native_alert(App&, const std::string& title, const std::string& message,
                  AlertLevel level = AlertLevel::info);

}  // namespace oz
