// login.json: the issuer, the client id, the providers and the test switch.
#include "auth/login_settings.h"

#include <array>

#include "support/json_text.h"
#include "support/url.h"

namespace oz {

namespace {

// Sets both which provider names are accepted and the order of every provider list built here.
constexpr std::array<const char*, 2> kKnownProviders = {"google", "apple"};

bool config_lists_provider(const Json& configured, std::string_view provider) {
  for (const Json& element : configured) {
    if (element.is_string() && element.get_ref<const std::string&>() == provider) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> default_providers() {
  return {kKnownProviders.begin(), kKnownProviders.end()};
}

std::vector<std::string> filter_known_providers(const Json& configured) {
  std::vector<std::string> kept;
  // Walks the known list rather than the configured array. The result therefore follows the known
  // order and holds each name at most once; a file that lists the second known name twice plus an
  // unknown name yields just that one name.
  for (const char* provider : kKnownProviders) {
    if (config_lists_provider(configured, provider)) kept.emplace_back(provider);
  }
  return kept;
}

std::optional<AuthConfig> parse_login_settings(std::string_view text) {
  auto settings = parse_json(text);
  if (!settings || !settings->is_object()) return std::nullopt;
  auto issuer = string_member(*settings, "issuer");
  auto client_id = string_member(*settings, "clientId");
  if (!issuer || !client_id || client_id->empty()) return std::nullopt;

  auto url = parse_url(*issuer);
  if (!url) return std::nullopt;
  auto test_switch = settings->find("allowHttpForTest");
  const bool http_for_test = test_switch != settings->end() && test_switch->is_boolean() &&
                             test_switch->get<bool>() && url->host == "127.0.0.1";
  if (!http_for_test && url->scheme != "https") return std::nullopt;

  auto listed = settings->find("providers");
  // A "providers" member that is not an array falls back to all known providers. An array that
  // names none of them leaves the list empty, which turns sign-in off.
  std::vector<std::string> providers = listed != settings->end() && listed->is_array()
                                           ? filter_known_providers(*listed)
                                           : default_providers();
  if (providers.empty()) return std::nullopt;

  AuthConfig config;
  config.issuer = *issuer;
  while (!config.issuer.empty() && config.issuer.back() == '/') config.issuer.pop_back();
  config.client_id = *client_id;
  config.providers = std::move(providers);
  config.allow_loopback_http = http_for_test;
  return config;
}

}  // namespace oz
