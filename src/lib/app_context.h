// The application context: identity, configuration, the stub page, the
// window icon and the command permissions, all fixed when the program is built.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "support/semver.h"

namespace oz {

using Json = nlohmann::json;

struct CommandPermission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct CommandGrant {
  std::vector<std::string> windows;   // label patterns; "*" stands for any run of characters
  std::vector<std::string> webviews;  // label patterns; none means any
  bool local = true;                  // only the application's own content
};

struct AppContext {
  std::string product_name;
  std::string version_text;  // "0.4.7"
  SemVer version;
  std::string identifier;  // names the data and log folders and the instance rendezvous
  std::string package_name;
  std::vector<std::string> authors;
  std::string description;
  Json config;  // the application configuration

  std::map<std::string, std::string> assets;  // "/index.html" -> the stub page
  std::string icon_rgba;                      // 32 x 32, red green blue alpha, rows from the top
  std::uint32_t icon_width = 0;
  std::uint32_t icon_height = 0;

  std::vector<CommandPermission> permissions;  // the shell's own manifest, by identifier
  std::map<std::string, std::vector<CommandGrant>> grants;
  std::map<std::string, std::vector<CommandGrant>> denied;
};

// Builds the context from the files compiled into the program.
AppContext generate_context();

// Whether a page command may reach the dispatcher.
bool command_granted(const AppContext& context, std::string_view command,
                     std::string_view window_label, bool local_page);

// The application's own content: every page of its private scheme, whatever
// the host or port, and blob: and about: pages. Anything else is a remote
// page. Wider than the navigation rule: the sender check then tells the
// application's own origin apart.
bool is_local_page(std::string_view url);

// "*" matches any run of characters, every other character itself.
bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace oz
