// Sign-in: the configuration from login.json, the state shared by every run
// of the sign-in command, the stored session and the provider's documents.
#pragma once

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/login_settings.h"
#include "platform/platform.h"
#include "support/guarded.h"
#include "support/result.h"

namespace oz {

using Json = nlohmann::json;

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Created once by setup, whether or not sign-in is on. Each mutex is held only
// to copy, replace or clear its value, one at a time, never across a network
// call, a keychain call or a wait.
struct AuthState {
  std::optional<AuthConfig> config;  // none: sign-in is off
  // The session while the keychain refuses to take it.
  Guarded<std::optional<Json>> session_copy;
  // The provider's discovery document once fetched and checked; kept for the process.
  Guarded<std::optional<Json>> discovery;
  // The cancel flag of the browser sign-in that waits; nullptr when none.
  Guarded<CancelFlag> pending_cancel;
};

// --- the stored session

// The keychain item of the session, for the application `identifier`; none
// when no item can be addressed.
std::optional<KeychainItem> session_keychain_entry(const std::string& identifier);
// The stored session that counts for the configured issuer, or none.
std::optional<Json> load_session(AuthState& state, const std::string& identifier);
// Keeps the session in the keychain, or in memory while the keychain refuses it.
void store_session(AuthState& state, const std::string& identifier, const Json& session);

// --- the provider

// Whether both texts are absolute URLs of the same (not opaque) origin.
bool same_origin(std::string_view a, std::string_view b);
// The discovery document, fetched once and checked against the issuer. The
// error text never reaches the page.
Result<Json> fetch_discovery(AuthState& state);
// The document's "end_session_endpoint", or the empty text.
std::string discovery_end_session_url(const Json& discovery);
// Ends the user's session at the provider, best effort; the answer is ignored.
void end_provider_session(const AuthConfig& config, const std::optional<Json>& discovery,
                          const std::string& refresh_token);

// --- results to the page

// {"signedIn": false, "error": code}
Json auth_failure(std::string_view code);

// Runs one op of the sign-in command and returns its result; blocking.
// `identifier` is the application's: it addresses the stored session.
Json auth_worker(App& app, const std::string& identifier, const std::shared_ptr<AuthState>& state,
                 const std::string& op, const std::optional<std::string>& provider);

// The op "start": the browser sign-in.
Json sign_in(App& app, const std::string& identifier, AuthState& state,
             const std::string& provider);

}  // namespace oz
