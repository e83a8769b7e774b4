/*
 * Builds the application context from files embedded in the program and answers whether a page
 * command is permitted. generate_context reads the app configuration, the stub page, the raw icon,
 * the command list and the one capability; any malformed embedded piece stops the program through
 * fatal. Each listed command gets an allow and a deny permission. The capability's permission
 * names are mapped back through the allow names to commands, and each of those commands receives a
 * copy of the same grant. command_granted looks up a command's grants and matches the window label
 * against their patterns with label_matches.
 */
#include "lib/app_context.h"

#include <algorithm>

#include "lib/embedded.h"
#include "support/app_origin.h"
#include "support/guarded.h"
#include "support/json_text.h"
#include "support/url.h"

namespace oz {

namespace {

Json embedded_json(std::string_view path) {
  auto parsed = parse_json(embedded_file(path));
  if (!parsed) fatal("the built-in configuration is damaged");
  return *parsed;
}

// "shell_save_file" -> "shell-save-file"
std::string permission_name(std::string_view command) {
  std::string name(command);
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

}  // namespace

AppContext generate_context() {
  AppContext context;
  const Json app = embedded_json("config/app.json");
  context.product_name = app.at("productName").get<std::string>();
  context.version_text = app.at("version").get<std::string>();
  // version_text is kept as written. The parsed form is the one shell_app_version reports.
  auto version = SemVer::parse(context.version_text);
  if (!version) fatal("the built-in version is not a semantic version");
  context.version = *version;
  context.identifier = app.at("identifier").get<std::string>();
  const Json& package = app.at("package");
  context.package_name = package.at("name").get<std::string>();
  context.authors = package.at("authors").get<std::vector<std::string>>();
  context.description = package.at("description").get<std::string>();
  context.config = app;

  context.assets["/index.html"] = std::string(embedded_file("frontend-stub/index.html"));
  context.icon_rgba = std::string(embedded_file("icons/32x32.rgba"));
  context.icon_width = context.icon_height = 32;
  // The icon is raw RGBA at 4 bytes a pixel, so it must hold exactly 32 × 32 × 4 = 4096 bytes.
  if (context.icon_rgba.size() != 32 * 32 * 4) fatal("the built-in window icon is damaged");

  // The shell's manifest: an allow and a deny permission for every command.
  const Json commands = embedded_json("config/permissions.json").at("commands");
  std::map<std::string, std::string> allows;  // permission -> command
  for (const Json& command : commands) {
    const auto name = command.get<std::string>();
    const std::string suffix = permission_name(name);
    context.permissions.push_back({"allow-" + suffix, {name}, {}});
    context.permissions.push_back({"deny-" + suffix, {}, {name}});
    // Only allow names go into this lookup, so a capability that names a deny permission hits the
    // unknown-permission fatal below.
    allows["allow-" + suffix] = name;
  }
  std::sort(context.permissions.begin(), context.permissions.end(),
            [](const auto& a, const auto& b) { return a.identifier < b.identifier; });

  // The one capability in force resolves to one grant per permitted command.
  const Json capability = embedded_json("config/capabilities/default.json");
  CommandGrant grant;
  grant.windows = capability.at("windows").get<std::vector<std::string>>();
  grant.local = capability.at("local").get<bool>();
  for (const Json& permission : capability.at("permissions")) {
    auto found = allows.find(permission.get<std::string>());
    if (found == allows.end()) fatal("the built-in capability names an unknown permission");
    // Every permission in the capability appends the same grant, with its windows and local flag,
    // to its command; webviews stays empty.
    context.grants[found->second].push_back(grant);
  }
  return context;
}

bool label_matches(std::string_view pattern, std::string_view label) {
  // Greedy glob with backtracking to the last "*".
  std::size_t p = 0, l = 0, star = std::string_view::npos, resume = 0;
  while (l < label.size()) {
    // On a mismatch after a "*", the pattern restarts just past the star and the label one
    // character further on. "*-x" against "a-b-x" first pairs "-" with the first "-" and fails at
    // "b". It then retries from later positions until the last "-x" matches.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool command_granted(const AppContext& context, std::string_view command,
                     std::string_view window_label, bool local_page) {
  auto found = context.grants.find(std::string(command));
  if (found == context.grants.end()) return false;
  for (const CommandGrant& grant : found->second) {
    const bool window_fits =
        std::any_of(grant.windows.begin(), grant.windows.end(),
                    [&](const auto& p) { return label_matches(p, window_label); });
    // Any one fitting grant is enough; a grant with local set admits only local pages.
    if (window_fits && (!grant.local || local_page)) return true;
  }
  return false;
}

bool is_local_page(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return false;
  // Only the scheme decides; host and port are not looked at.
  return parsed->scheme == kAppScheme || parsed->scheme == "blob" || parsed->scheme == "about";
}

}  // namespace oz
