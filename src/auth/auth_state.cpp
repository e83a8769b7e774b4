// The stored session, the provider's discovery and end-session calls, and the
// ops "session" and "logout".
#include "auth/auth_state.h"

#include "support/json_text.h"
#include "support/url.h"

namespace oz {

namespace {

constexpr auto kDiscoveryTimeout = std::chrono::seconds(15);
constexpr auto kEndSessionTimeout = std::chrono::seconds(10);

// A session counts only when it is an object whose "issuer" text equals the configured issuer and
// which has a "user" member, so a session stored under another issuer reads as signed out.
bool counts_for(const Json& session, const AuthConfig& config) {
  return session.is_object() && string_member(session, "issuer") == config.issuer &&
         session.contains("user");
}

// Copies the value under the lock, so the caller keeps its own session after the lock is released.
std::optional<Json> copy_of_session(AuthState& state) { return *state.session_copy.lock(); }

// The discovery document passes when it names our issuer and its endpoints
// lie on the issuer's origin; an end-session endpoint elsewhere is dropped.
Result<Json> checked_discovery(Json document, const AuthConfig& config) {
  // A missing member reads as empty text, which matches neither the issuer nor any origin in
  // same_origin.
  if (text_member(document, "issuer") != config.issuer ||
      !same_origin(text_member(document, "authorization_endpoint"), config.issuer) ||
      !same_origin(text_member(document, "token_endpoint"), config.issuer)) {
    return unexpected("discovery mismatch");
  }
  if (document.is_object() && document.contains("end_session_endpoint") &&
      !same_origin(discovery_end_session_url(document), config.issuer)) {
    document.erase("end_session_endpoint");
  }
  return document;
}

// Gives null when sign-in is off; a signed-in answer carries only the user, never the tokens.
Json session_op(AuthState& state, const std::string& identifier) {
  if (!state.config) return nullptr;
  if (auto session = load_session(state, identifier)) {
    return {{"signedIn", true}, {"user", (*session)["user"]}};
  }
  return {{"signedIn", false}, {"providers", state.config->providers}};
}

// The old session is read first, so its refresh token survives the clearing. The local sign-out
// happens whether or not discovery or the provider call succeeds.
Json logout_op(AuthState& state, const std::string& identifier) {
  if (!state.config) return nullptr;
  std::optional<Json> old = load_session(state, identifier);
  state.session_copy.lock()->reset();
  if (auto entry = session_keychain_entry(identifier)) {
    static_cast<void>(keychain_delete(*entry));
  }
  if (old) {
    if (auto discovery = fetch_discovery(state)) {
      end_provider_session(*state.config, *discovery, text_member(*old, "refreshToken"));
    }
  }
  return nullptr;
}

}  // namespace

// An empty identifier addresses no item, so the session can then live only in memory.
std::optional<KeychainItem> session_keychain_entry(const std::string& identifier) {
  if (identifier.empty()) return std::nullopt;
  return KeychainItem{identifier, "login"};
}

std::optional<Json> load_session(AuthState& state, const std::string& identifier) {
  if (!state.config) return std::nullopt;
  std::optional<Json> candidate;
  auto entry = session_keychain_entry(identifier);
  // Without an entry, a failed read stands in for the keychain, so the branch below falls through
  // to the memory copy.
  auto stored = entry ? keychain_get(*entry) : Result<std::string>(unexpected("no keychain"));
  if (stored) {
    candidate = parse_json(*stored);
    if (!candidate) return std::nullopt;  // a broken item: signed out, memory not consulted
  } else {
    // The keychain gave nothing, either no entry or a failed read, so the copy that store_session
    // kept in memory is used.
    candidate = copy_of_session(state);
  }
  if (!candidate || !counts_for(*candidate, *state.config)) return std::nullopt;
  return candidate;
}

void store_session(AuthState& state, const std::string& identifier, const Json& session) {
  if (auto entry = session_keychain_entry(identifier)) {
    // Once the keychain holds the session, the memory copy is cleared so no older session lingers
    // there.
    if (keychain_set(*entry, json_text(session))) {
      state.session_copy.lock()->reset();
      return;
    }
  }
  *state.session_copy.lock() = session;
}

bool same_origin(std::string_view a, std::string_view b) {
  auto first = parse_url(a);
  auto second = parse_url(b);
  if (!first || !second) return false;
  // Only URLs with a host and a port of their own have an origin that can match.
  auto tuple = [](const Url& url) {
    return url.scheme == "http" || url.scheme == "https" || url.scheme == "ws" ||
           url.scheme == "wss" || url.scheme == "ftp";
  };
  return tuple(*first) && tuple(*second) && first->origin() == second->origin();
}

Result<Json> fetch_discovery(AuthState& state) {
  if (!state.config) return unexpected("sign-in is off");
  // The cached document is returned as a copy. Only a document that passed the checks is cached,
  // so a failed fetch is tried again on the next call.
  if (auto cached = *state.discovery.lock()) return std::move(*cached);
  const AuthConfig& config = *state.config;
  auto fetched = http_get_json(config.issuer + "/.well-known/openid-configuration",
                               kDiscoveryTimeout, config.allow_loopback_http);
  OZ_RETURN_IF_FAILED(fetched);
  auto document = checked_discovery(std::move(*fetched), config);
  if (!document) return document;
  *state.discovery.lock() = *document;
  return document;
}

std::string discovery_end_session_url(const Json& discovery) {
  return text_member(discovery, "end_session_endpoint");
}

void end_provider_session(const AuthConfig& config, const std::optional<Json>& discovery,
                          const std::string& refresh_token) {
  // Nothing is sent without a discovery document, a refresh token and an endpoint.
  if (!discovery || refresh_token.empty()) return;
  std::string endpoint = discovery_end_session_url(*discovery);
  if (endpoint.empty()) return;
  static_cast<void>(
      http_post_form(endpoint, {{"client_id", config.client_id}, {"refresh_token", refresh_token}},
                     false, kEndSessionTimeout, config.allow_loopback_http));
}

Json auth_failure(std::string_view code) {
  return {{"signedIn", false}, {"error", std::string(code)}};
}

Json auth_worker(App& app, const std::string& identifier, const std::shared_ptr<AuthState>& state,
                 const std::string& op, const std::optional<std::string>& provider) {
  if (op == "session") return session_op(*state, identifier);
  if (op == "logout") return logout_op(*state, identifier);
  // A missing provider becomes empty text, which sign_in rejects because the configured list holds
  // only known names.
  if (op == "start") return sign_in(app, identifier, *state, provider.value_or(std::string()));
  return nullptr;
}

}  // namespace oz
