// The op "start": the authorization code flow with PKCE through the user's
// browser and a loopback redirect, the token exchange, the id_token's claims,
// the staff-group rule and the stored session.
#include "auth/sign_in.h"

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "support/crypto.h"
#include "support/json_text.h"
#include "support/text.h"
#include "support/unicode.h"
#include "support/url.h"

namespace oz {

namespace {

// Each receive waits at most this long, which bounds how late a cancel or the deadline is noticed.
constexpr auto kReceiveStep = std::chrono::milliseconds(200);
constexpr auto kTokenTimeout = std::chrono::seconds(20);
constexpr std::string_view kRedirectPath = "/oauth2redirect";
// Group paths that count as staff; an exact match on any one of them is enough.
constexpr std::array<std::string_view, 3> kStaffGroups = {"/ostrel/staff", "/ostrel/manager",
                                                          "/ostrel/admin"};
constexpr std::string_view kStaffRealm = "/realms/ostrel";

// Wall-clock seconds, clamped at 0 for times before the epoch, for comparison with the token's
// "exp".
std::int64_t unix_seconds(App& app) {
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(wall_now(app).time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

// The page the browser shows after a redirect; its message depends only on whether a code arrived.
std::string result_page(bool success) {
  const char* message =
      success ? "로그인을 마쳤습니다. 오스트렐 오피스로 돌아가세요."
              : "로그인을 마치지 못했습니다. 오스트렐 오피스로 돌아가 다시 해 주세요.";
  return std::string(
             "<!doctype html><meta charset=\"utf-8\"><title>오스트렐 오피스</title>"
             "<body style=\"font:16px sans-serif;padding:40px;text-align:center\">") +
         message + "</body>";
}

// The verifier, the challenge, the state and the nonce of one sign-in.
struct Proof {
  std::string verifier;
  std::string challenge;
  std::string state;
  std::string nonce;
};

Proof make_proof() {
  Proof proof;
  // 32 random bytes give a 43-character verifier (256 bits in 6-bit characters, rounded up, no
  // padding). The state and the nonce take 16 bytes each, which gives 22 characters.
  proof.verifier = random_base64url(32);
  proof.challenge = pkce_challenge(proof.verifier);
  proof.state = random_base64url(16);
  proof.nonce = random_base64url(16);
  return proof;
}

// Takes this sign-in's flag out of the slot, unless a newer sign-in put its own there.
void leave_slot(AuthState& state, const CancelFlag& flag) {
  auto slot = state.pending_cancel.lock();
  // Compares pointers, not flag values, since each sign-in creates its own flag.
  if (*slot == flag) slot->reset();
}

// Whether the claims pass the tests against the configuration and the nonce.
bool claims_pass(const Json& claims, const AuthConfig& config, const std::string& nonce,
                 std::int64_t now) {
  if (!claims.is_object()) return false;
  if (string_member(claims, "iss") != config.issuer) return false;
  auto aud = claims.find("aud");
  if (aud == claims.end()) return false;
  // "aud" may be a single string or an array of strings; any other type fails.
  const bool audience = aud->is_string()  ? aud->get_ref<const std::string&>() == config.client_id
                        : aud->is_array() ? audience_contains(*aud, config.client_id)
                                          : false;
  if (!audience) return false;
  // The party the token was issued to, when named, is us.
  if (claims.contains("azp") && string_member(claims, "azp") != config.client_id) return false;
  if (string_member(claims, "nonce") != nonce) return false;
  // A missing exp reads as 0 and fails, and the token must expire strictly after now.
  return integer_member(claims, "exp").value_or(0) > now;
}

}  // namespace

std::string random_base64url(std::size_t bytes) {
  std::string raw(bytes, '\0');
  os_random_bytes(reinterpret_cast<std::uint8_t*>(raw.data()), raw.size());
  return base64url_encode(raw);
}

std::string pkce_challenge(const std::string& verifier) {
  // Base64url of the SHA-256 of the verifier's text: 32 digest bytes give 43 characters.
  Sha256 digest = sha256(verifier);
  return base64url_encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string authorization_url(const Url& endpoint, const AuthConfig& config,
                              const std::string& redirect_uri, const std::string& provider,
                              const std::string& state, const std::string& nonce,
                              const std::string& challenge) {
  Url url = endpoint;
  std::string pairs = form_urlencode({{"response_type", "code"},
                                      {"client_id", config.client_id},
                                      {"redirect_uri", redirect_uri},
                                      {"scope", "openid profile email"},
                                      {"state", state},
                                      {"nonce", nonce},
                                      {"code_challenge", challenge},
                                      {"code_challenge_method", "S256"},
                                      {"kc_idp_hint", provider}});
  // Keeps any query the endpoint already has and appends the pairs after "&". An empty query is
  // replaced, so the result never starts with "&".
  url.query = url.query && !url.query->empty() ? *url.query + "&" + pairs : pairs;
  return url.href();
}

std::optional<std::string> redirect_query_param(const Url& url, std::string_view name) {
  if (!url.query) return std::nullopt;
  for (auto& [key, value] : form_urldecode(*url.query)) {
    // The first match wins; later pairs with the same name are ignored.
    if (key == name) return std::move(value);
  }
  return std::nullopt;
}

std::variant<LoopbackAnswer, Url> screen_redirect(std::string_view target,
                                                  const std::string& state) {
  // The target is a path with a query, so a fixed loopback origin is prefixed only to make it
  // parse.
  auto url = parse_url("http://127.0.0.1" + std::string(target));
  if (!url) return LoopbackAnswer{400, {}, {}};
  if (url->path != kRedirectPath) return LoopbackAnswer{404, {}, {}};
  // A missing state compares as nullopt and is rejected just like a wrong one.
  if (redirect_query_param(*url, "state") != state) {
    return LoopbackAnswer{
        400, {{"Content-Type", "text/plain; charset=UTF-8"}}, "잘못된 요청입니다."};
  }
  return std::move(*url);
}

Result<std::unique_ptr<LoopbackServer>> start_redirect_listener(const std::string& state) {
  return LoopbackServer::start({}, [state](const LoopbackRequest& request) {
    auto screened = screen_redirect(request.target, state);
    auto* answer = std::get_if<LoopbackAnswer>(&screened);
    // Only rejections are answered on the listener's own thread. A valid redirect gets no answer
    // here and is left for wait_for_redirect to answer.
    return answer ? std::optional<LoopbackAnswer>(std::move(*answer)) : std::nullopt;
  });
}

RedirectOutcome wait_for_redirect(App& app, LoopbackServer& listener, const std::string& state,
                                  const std::atomic<bool>& cancel,
                                  std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The cancel flag is checked before the deadline, so a cancelled sign-in reports Cancelled
    // even when it is also late.
    if (cancel.load()) return {RedirectOutcome::Kind::Cancelled};
    if (monotonic_now(app) > deadline) return {RedirectOutcome::Kind::TimedOut};
    auto received = listener.receive(kReceiveStep);
    // A receive failure ends the wait as Failed, while an empty result means the step passed with
    // no request.
    if (!received) return {RedirectOutcome::Kind::Failed};
    if (!*received) continue;
    LoopbackRequest& request = **received;

    auto screened = screen_redirect(request.target, state);
    if (auto* answer = std::get_if<LoopbackAnswer>(&screened)) {
      listener.respond(request, answer->status, answer->headers, answer->body);
      continue;  // the wait goes on for a valid redirect
    }
    const Url& url = std::get<Url>(screened);
    auto code = redirect_query_param(url, "code");
    // An empty code counts as none, so the page shows failure and the outcome becomes Denied or
    // Failed.
    if (code && code->empty()) code.reset();
    listener.respond(request, 200,
                     {{"Content-Type", "text/html; charset=utf-8"},
                      {"Cache-Control", "no-store"},
                      {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"}},
                     result_page(code.has_value()));
    if (code) return {RedirectOutcome::Kind::Code, std::move(*code)};
    // Only error=access_denied gives Denied. Any other error, or a redirect with neither a code
    // nor an error, gives Failed.
    if (redirect_query_param(url, "error") == "access_denied")
      return {RedirectOutcome::Kind::Denied};
    return {RedirectOutcome::Kind::Failed};
  }
}

std::optional<Json> decode_id_token_payload(std::string_view id_token) {
  std::vector<std::string_view> parts;
  // Splits at every dot and keeps empty pieces: "a.b" gives two parts and fails, while "a..b"
  // gives three parts with an empty middle.
  for (std::size_t start = 0;;) {
    auto dot = id_token.find('.', start);
    parts.push_back(id_token.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  std::string_view payload = parts[1];
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  auto bytes = base64url_decode(payload);
  if (!bytes) return std::nullopt;
  return parse_json(*bytes);
}

bool audience_contains(const Json& audiences, const std::string& client_id) {
  if (!audiences.is_array()) return false;
  for (const Json& audience : audiences) {
    if (audience.is_string() && audience.get_ref<const std::string&>() == client_id) return true;
  }
  return false;
}

bool has_staff_group(const Json& claims) {
  if (!claims.is_object()) return false;
  auto groups = claims.find("groups");
  if (groups == claims.end() || !groups->is_array()) return false;
  for (const Json& group : *groups) {
    if (!group.is_string()) continue;
    for (std::string_view staff : kStaffGroups) {
      if (group.get_ref<const std::string&>() == staff) return true;
    }
  }
  return false;
}

Json user_from_claims(const Json& claims, const std::string& provider) {
  std::string email = text_member(claims, "email");
  std::string name;
  // Takes the first non-empty of name and preferred_username; with neither, it uses the email, and
  // with no email a fixed fallback text.
  for (const char* key : {"name", "preferred_username"}) {
    name = text_member(claims, key);
    if (!name.empty()) break;
  }
  if (name.empty()) name = email.empty() ? "사용자" : email;
  // Name and email are capped through first_scalars at 100 and 200. A provider other than the two
  // known names is stored as empty text.
  return {{"name", std::string(first_scalars(name, 100))},
          {"email", std::string(first_scalars(email, 200))},
          {"provider", provider == "google" || provider == "apple" ? provider : std::string()}};
}

Json sign_in(App& app, const std::string& identifier, AuthState& state,
             const std::string& provider) {
  // Only a configured provider.
  if (!state.config) return auth_failure("error");
  const AuthConfig& config = *state.config;
  bool known = false;
  // The provider must appear in the configured list, which holds only known names.
  for (const auto& p : config.providers) known = known || p == provider;
  if (!known) return auth_failure("error");

  // A sign-in that waits gives way to this one.
  if (CancelFlag older = std::exchange(*state.pending_cancel.lock(), nullptr)) older->store(true);

  // The provider's document.
  auto discovery = fetch_discovery(state);
  // Every failure before the redirect answers the page with the generic "error" code.
  if (!discovery) return auth_failure("error");

  // Fresh proof and the listener.
  Proof proof = make_proof();
  // The listener starts before the URL is built because the redirect_uri needs its port.
  auto listener = start_redirect_listener(proof.state);
  if (!listener) return auth_failure("error");

  // This sign-in's cancel flag.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  *state.pending_cancel.lock() = flag;

  // The authorization URL, to the browser.
  const std::string redirect_uri =
      "http://127.0.0.1:" + std::to_string((*listener)->port()) + std::string(kRedirectPath);
  // The endpoint comes from the checked discovery document, so it lies on the issuer's origin.
  auto endpoint = parse_url(text_member(*discovery, "authorization_endpoint"));
  if (!endpoint) return auth_failure("error");
  std::string url = authorization_url(*endpoint, config, redirect_uri, provider, proof.state,
                                      proof.nonce, proof.challenge);
  if (endpoint->scheme != "https" && endpoint->scheme != "http") return auth_failure("error");
  // The wait runs from the moment the browser is asked.
  const auto deadline = monotonic_now(app) + kRedirectWait;
  if (!open_in_browser(url)) return auth_failure("error");

  // The redirect decides.
  RedirectOutcome outcome = wait_for_redirect(app, **listener, proof.state, *flag, deadline);
  // Takes the flag out of the slot before any outcome returns, unless a newer sign-in has already
  // replaced it.
  leave_slot(state, flag);
  // Cancelled, Denied and TimedOut all map to "cancel", so the page cannot tell them apart.
  switch (outcome.kind) {
    case RedirectOutcome::Kind::Cancelled:
    case RedirectOutcome::Kind::Denied:
    case RedirectOutcome::Kind::TimedOut:
      return auth_failure("cancel");
    case RedirectOutcome::Kind::Failed:
      return auth_failure("error");
    case RedirectOutcome::Kind::Code:
      break;
  }

  // The code for tokens, proven by the verifier.
  auto tokens = http_post_form(text_member(*discovery, "token_endpoint"),
                               {{"grant_type", "authorization_code"},
                                {"code", outcome.code},
                                {"redirect_uri", redirect_uri},
                                {"client_id", config.client_id},
                                {"code_verifier", proof.verifier}},
                               true, kTokenTimeout, config.allow_loopback_http);
  if (!tokens) return auth_failure("error");

  // The id_token's claims.
  const std::string id_token = text_member(*tokens, "id_token");
  auto claims = decode_id_token_payload(id_token);
  // The claims are checked against the issuer, the client id, this sign-in's nonce and the clock.
  if (!claims || !claims_pass(*claims, config, proof.nonce, unix_seconds(app)))
    return auth_failure("error");

  // Staff only, where the issuer says so.
  const std::string refresh_token = text_member(*tokens, "refresh_token");
  // The staff rule applies only when the issuer ends with the staff realm path. For a non-staff
  // user, the fresh provider session is ended before "denied" is returned, and nothing is stored.
  if (config.issuer.ends_with(kStaffRealm) && !has_staff_group(*claims)) {
    end_provider_session(config, *discovery, refresh_token);
    return auth_failure("denied");
  }

  // Signed in.
  Json user = user_from_claims(*claims, provider);
  // The stored session keeps both tokens; logout later reads refreshToken from it, while
  // session_op gives the page only the user.
  store_session(state, identifier,
                Json{{"issuer", config.issuer},
                     {"user", user},
                     {"refreshToken", refresh_token},
                     {"idToken", id_token}});
  return {{"signedIn", true}, {"user", user}};
}

}  // namespace oz
