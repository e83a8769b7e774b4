// The pieces of the browser sign-in.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "auth/auth_state.h"
#include "support/url.h"

namespace oz {

// `bytes` random bytes as unpadded URL-safe Base64.
std::string random_base64url(std::size_t bytes);
// The S256 code challenge of a code verifier.
std::string pkce_challenge(const std::string& verifier);

// The authorization endpoint with the sign-in's nine pairs after any query it has.
std::string authorization_url(const Url& endpoint, const AuthConfig& config,
                              const std::string& redirect_uri, const std::string& provider,
                              const std::string& state, const std::string& nonce,
                              const std::string& challenge);

// The decoded value of the first query pair named `name`.
std::optional<std::string> redirect_query_param(const Url& url, std::string_view name);

struct RedirectOutcome {
  enum class Kind { Cancelled, Denied, TimedOut, Failed, Code } kind;
  std::string code;  // Code: not empty
};

// How the sign-in's listener treats a request for `target`: the answer it
// gets at once, or, for a redirect that carries the expected state, its URL.
std::variant<LoopbackAnswer, Url> screen_redirect(std::string_view target,
                                                  const std::string& state);
// The sign-in's listener: its own thread answers every request but a redirect
// that carries `state`, which alone reaches `wait_for_redirect`.
Result<std::unique_ptr<LoopbackServer>> start_redirect_listener(const std::string& state);

// How long a sign-in waits for the browser to come back.
inline constexpr std::chrono::seconds kRedirectWait{300};

// Serves the listener until a redirect with the expected state decides the
// sign-in, the flag is set or the deadline (on the monotonic clock) passes.
RedirectOutcome wait_for_redirect(App& app, LoopbackServer& listener, const std::string& state,
                                  const std::atomic<bool>& cancel,
                                  std::chrono::steady_clock::time_point deadline);

// The claims of an id_token (its payload part decoded), or none.
std::optional<Json> decode_id_token_payload(std::string_view id_token);
bool audience_contains(const Json& audiences, const std::string& client_id);
bool has_staff_group(const Json& claims);
// {"name", "email", "provider"} from the claims and the requested provider.
Json user_from_claims(const Json& claims, const std::string& provider);

}  // namespace oz
