// Sign-in on the headless backend against a small OpenID provider of the
// test's own (discovery, a token endpoint that checks PKCE, an end-session
// endpoint that counts posts) and a scripted browser.
#include <httplib.h>

#include <future>
#include <set>
#include <thread>

#include "auth/auth_state.h"
#include "auth/sign_in.h"
#include "fixture.h"
#include "support/crypto.h"
#include "support/text.h"
#include "support/url.h"
#include "unit/kit/local_server.h"

namespace oz::test {
namespace {

using namespace std::chrono_literals;
using Form = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kAppPage = "ostrel://localhost/index.html";
constexpr const char* kClient = "ostrel-desktop";
// The provider's exp claims are computed from this same value, so the clock cases (exp this
// second, one second ahead) depend on the headless clock reading exactly kNow.
constexpr std::int64_t kNow = 1'800'000'000;  // the headless wall clock, in seconds

// An unsigned token: the header and claims are base64url JSON and the signature is the literal
// "sig"; sign-ins succeed with it, so the claims are what these tests vary.
std::string id_token_of(const Json& claims) {
  return base64url_encode(R"({"alg":"RS256"})") + "." + base64url_encode(claims.dump()) + ".sig";
}

// The first pair with the name wins; nullopt when no pair has it.
std::optional<std::string> param(const Form& form, const std::string& name) {
  for (const auto& [key, value] : form)
    if (key == name) return value;
  return std::nullopt;
}

// An OpenID provider on 127.0.0.1 below `realm`. Its "authorization" is the
// test browser's `authorize`, which hands out a code for the request's nonce
// and challenge; the token endpoint redeems the code once, with the verifier.
class Provider {
 public:
  // Every route sits below realm_, so the issuer, and with it every endpoint in the discovery
  // document, carries the realm path.
  explicit Provider(std::string realm = "") : realm_(std::move(realm)) {
    server_.Get(realm_ + "/.well-known/openid-configuration",
                [this](const httplib::Request&, httplib::Response& res) {
                  std::lock_guard lock(mutex_);
                  // Counted under the lock, so a test can tell a cached discovery from one fetched
                  // for each sign-in.
                  ++discovery_gets;
                  res.set_content(discovery.dump(), "application/json");
                  // The hook runs after the normal content is set, so it can replace the status or
                  // the body of the answer already built.
                  if (discovery_answer) discovery_answer(res);
                });
    server_.Post(realm_ + "/token", [this](const httplib::Request& req, httplib::Response& res) {
      Form form = form_urldecode(req.body);
      std::lock_guard lock(mutex_);
      token_forms.push_back(form);
      // A code that authorize never handed out, one already redeemed, or a verifier whose
      // challenge differs from the stored one gets 400 invalid_grant.
      auto grant = grants_.find(param(form, "code").value_or(""));
      if (grant == grants_.end() ||
          pkce_challenge(param(form, "code_verifier").value_or("")) != grant->second.challenge) {
        res.status = 400;
        res.set_content(R"({"error":"invalid_grant"})", "application/json");
        return;
      }
      // The claims echo the nonce stored for this code and expire 600 s after kNow, so an
      // unchanged answer passes the application's checks.
      Json claims = {{"iss", issuer()},        {"aud", kClient},
                     {"nonce", grant->second.nonce}, {"exp", kNow + 600},
                     {"email", "kim@ostrel.example"}, {"name", "김하나"}};
      if (tweak_claims) tweak_claims(claims);
      Json tokens = {{"access_token", "at-" + grant->first},
                     {"id_token", id_token_of(claims)},
                     {"refresh_token", "rt-" + grant->first}};
      if (tweak_tokens) tweak_tokens(tokens);
      // The grant is erased after one redemption, so a second token request with the same code
      // gets 400.
      grants_.erase(grant);
      res.set_content(tokens.dump(), "application/json");
      if (token_answer) token_answer(res);
    });
    server_.Post(realm_ + "/logout", [this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex_);
      end_session_forms.push_back(form_urldecode(req.body));
      end_session_accept.push_back(req.has_header("Accept") ? req.get_header_value("Accept")
                                                            : "<none>");
    });
    // Binding before listening fixes the port, so issuer() is valid once the constructor returns;
    // the wait loop holds the first test step back until the server is running.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    // Built after the port is known, since every endpoint contains it.
    discovery = {{"issuer", issuer()},
                 {"authorization_endpoint", issuer() + "/auth"},
                 {"token_endpoint", issuer() + "/token"},
                 {"end_session_endpoint", issuer() + "/logout"}};
  }
  // stop ends listen_after_bind, so the join returns.
  ~Provider() {
    server_.stop();
    thread_.join();
  }

  std::string issuer() const { return "http://127.0.0.1:" + std::to_string(port_) + realm_; }

  // Grants a fresh code for the request that the authorization URL carries.
  std::string authorize(const Url& request) {
    std::lock_guard lock(mutex_);
    std::string code = "code-" + random_hex(8);
    grants_[code] = {redirect_query_param(request, "nonce").value_or(""),
                     redirect_query_param(request, "code_challenge").value_or("")};
    return code;
  }

  template <class F>
  auto with(F read) {
    std::lock_guard lock(mutex_);
    return read(*this);
  }

  // Set before a sign-in, read after it (the server's lock orders them).
  Json discovery;
  std::function<void(Json&)> tweak_claims;
  std::function<void(Json&)> tweak_tokens;
  // Changes to the answers as sent.
  std::function<void(httplib::Response&)> discovery_answer;
  std::function<void(httplib::Response&)> token_answer;
  int discovery_gets = 0;
  std::vector<Form> token_forms;
  std::vector<Form> end_session_forms;
  std::vector<std::string> end_session_accept;

 private:
  struct Grant {
    std::string nonce;
    std::string challenge;
  };
  std::string realm_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, Grant> grants_;
};

// The browser: every URL the application hands over, in order.
class Browser {
 public:
  Browser() {
    // Replaces how the application opens a URL: each URL is queued on the channel so next() sees
    // them in order, and refuse makes opening fail instead.
    headless::set_browser([this](const std::string& url) -> Result<void> {
      if (refuse) return unexpected("no browser");
      urls_.sender().send(url);
      return {};
    });
  }
  // Unset on destruction, so a later test's application cannot send to a channel that no longer
  // exists.
  ~Browser() { headless::set_browser({}); }

  // Waits up to `limit` for the next URL; nullopt on time-out or when the text does not parse as a
  // URL.
  std::optional<Url> next(std::chrono::milliseconds limit = 5s) {
    auto text = urls_.receiver().recv_for(limit);
    if (!text) return std::nullopt;
    return parse_url(*text);
  }

  std::atomic<bool> refuse{false};

 private:
  Channel<std::string> urls_;
};

struct Visit {
  int status = 0;  // 0: no connection
  std::string body;
  httplib::Headers headers;

  std::string header(const char* name) const {
    auto found = headers.find(name);
    return found == headers.end() ? "<none>" : found->second;
  }
};

// The loopback port of an authorization request, at `path_and_query`.
Visit visit(const Url& request, const std::string& path_and_query) {
  // The loopback port comes from the redirect_uri the application put into the authorization URL;
  // without one, port 0 gives no connection and the visit reads as status 0.
  auto redirect = parse_url(redirect_query_param(request, "redirect_uri").value_or(""));
  httplib::Client client("127.0.0.1", redirect ? redirect->port.value_or(0) : 0);
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
  auto answer = client.Get(path_and_query);
  // A refused or timed-out request returns the default Visit, status 0.
  if (!answer) return {};
  return {answer->status, answer->body, answer->headers};
}

std::string query(const Form& pairs) { return form_urlencode(pairs); }

class SignIn : public Fixture {
 protected:
  // The headless keychain is emptied before and after each test, so a session stored by one test
  // cannot show up in the next.
  void SetUp() override {
    Fixture::SetUp();
    headless::reset_keychain();
  }
  // The provider below `realm`, login.json naming it, then the application.
  void start_with(const std::string& realm = "") {
    // The provider comes first because the settings name its issuer; the trailing slash written
    // here is stripped when the settings are read, as the LoginSettings cases show, and restart
    // makes the application read them.
    provider = std::make_unique<Provider>(realm);
    write_login({{"issuer", provider->issuer() + "/"},
                 {"clientId", kClient},
                 {"providers", {"google"}},
                 {"allowHttpForTest", true}});
    restart();
  }
  void TearDown() override {
    // Waiting for the application to go idle first keeps its tasks from reaching the provider or
    // the keychain after they are gone.
    if (app) headless::wait_idle(a());
    Fixture::TearDown();
    headless::reset_keychain();
  }

  void write_login(const Json& settings) {
    spit(root / "resources/extra/login.json", settings.dump());
  }
  void restart() {
    // The same wait before the old application is dropped, so its tasks end before a new one
    // starts on the same folders.
    if (app) headless::wait_idle(a());
    app.reset();
    start();
    headless::load_page(a(), "main", kAppPage);
  }

  std::string call(Json args) {
    return text_of(headless::call(a(), "main", "shell_auth", std::move(args)));
  }
  std::string session() { return call({{"op", "session"}}); }
  std::string logout() { return call({{"op", "logout"}}); }

  // "start" without waiting for its answer.
  std::future<std::string> start_async(const std::string& provider = "google") {
    // The promise is shared so that the callback held by the Responder keeps it alive after this
    // function returns.
    auto promise = std::make_shared<std::promise<std::string>>();
    auto answer = promise->get_future();
    headless::call_async(a(), {"shell_auth",
                               Json{{"op", "start"}, {"provider", provider}},
                               "main",
                               Responder([promise](Answer a) { promise->set_value(text_of(a)); })});
    return answer;
  }
  static std::string answer_of(std::future<std::string>& answer) {
    // Ten seconds, then "<no answer>", so a hang shows up as a failed comparison instead of a
    // stuck test.
    if (answer.wait_for(10s) != std::future_status::ready) return "<no answer>";
    return answer.get();
  }

  // A "start" that reached the browser: its answer to come and the URL handed over.
  struct Started {
    std::future<std::string> answer;
    Url request;
    std::string state;
  };
  std::optional<Started> begin() {
    auto answer = start_async();
    // begin succeeds only once the application hands a URL to the browser; the state is read from
    // that URL by redirect_query_param.
    auto request = browser.next();
    if (!request) return std::nullopt;
    auto state = redirect_query_param(*request, "state").value_or("");
    return Started{std::move(answer), std::move(*request), std::move(state)};
  }

  // A whole sign-in: the browser is sent on, the provider grants a code, the
  // redirect carries it back.
  std::string sign_in() {
    auto started = begin();
    if (!started) return "<no browser>";
    std::string code = provider->authorize(started->request);
    // The page the visit gets back is ignored here; the result is the answer to the page's start
    // call.
    visit(started->request,
          "/oauth2redirect?" + query({{"code", code}, {"state", started->state}}));
    return answer_of(started->answer);
  }

  std::optional<std::string> stored() {
    return headless::keychain_text(context().identifier, "login");
  }

  // Whether any file below the test's folders holds one of the texts.
  bool any_file_holds(const std::vector<std::string>& texts) {
    // Scans every regular file under root, the test's whole folder tree, so a stored copy of a
    // secret is found whatever the file is called.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      std::string content = slurp(entry.path());
      for (const auto& text : texts)
        if (content.find(text) != std::string::npos) return true;
    }
    return false;
  }

  Browser browser;
  std::unique_ptr<Provider> provider;  // outlives the application's tasks (TearDown)
};

// Answers as text_of renders them: a "json:" prefix and compact JSON with sorted keys.
const std::string kSignedIn =
    R"(json:{"signedIn":true,"user":{"email":"kim@ostrel.example","name":"김하나","provider":"google"}})";
const std::string kSignedOut = R"(json:{"providers":["google"],"signedIn":false})";
const std::string kError = R"(json:{"error":"error","signedIn":false})";
const std::string kCancel = R"(json:{"error":"cancel","signedIn":false})";
const std::string kDenied = R"(json:{"error":"denied","signedIn":false})";

// The fixed verifier and challenge pin pkce_challenge to the S256 method: unpadded base64url of
// the verifier's SHA-256.
TEST(SignInPieces, TheChallengeOfTheRfc7636Example) {
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    // 32 random bytes in unpadded base64url take ceil(256 / 6) = 43 characters and 16 bytes take
    // 22; the set checks that the four verifiers differ.
    std::string verifier = random_base64url(32);
    EXPECT_EQ(verifier.size(), 43u);
    EXPECT_EQ(random_base64url(16).size(), 22u);
    EXPECT_TRUE(seen.insert(verifier).second);
  }
}

TEST(SignInPieces, LoginSettings) {
  struct Case {
    const char* text;
    std::optional<std::string> issuer;  // none: sign-in off
    std::vector<std::string> providers = {"google", "apple"};
  } cases[] = {
      {R"({"issuer":"https://id.example/realms/ostrel","clientId":"c"})",
       "https://id.example/realms/ostrel"},
      {R"({"issuer":"https://id.example/realms/ostrel///","clientId":"c","extra":1})",
       "https://id.example/realms/ostrel"},
      {R"({"issuer":"HTTPS://ID.example","clientId":"c"})", "HTTPS://ID.example"},
      {R"({"issuer":"http://127.0.0.1:8080/r","clientId":"c","allowHttpForTest":true})",
       "http://127.0.0.1:8080/r"},
      {R"({"issuer":"http://127.0.0.1:8080/r","clientId":"c","allowHttpForTest":"true"})", {}},
      {R"({"issuer":"http://127.0.0.1:8080/r","clientId":"c","allowHttpForTest":1})", {}},
      {R"({"issuer":"http://127.0.0.1:8080/r","clientId":"c","allowHttpForTest":false})", {}},
      {R"({"issuer":"http://127.0.0.1:8080/r","clientId":"c"})", {}},
      {R"({"issuer":"http://localhost:8080/r","clientId":"c","allowHttpForTest":true})", {}},
      {R"({"issuer":"http://id.example","clientId":"c","allowHttpForTest":true})", {}},
      {R"({"issuer":"id.example","clientId":"c"})", {}},
      {R"({"issuer":"https://id.example","clientId":""})", {}},
      {R"({"issuer":"https://id.example","clientId":7})", {}},
      {R"({"clientId":"c"})", {}},
      {R"(["https://id.example","c"])", {}},
      {R"({"issuer":"https://id.example","clientId":"c")", {}},
      {R"({"issuer":"https://id.example","clientId":"c","providers":["apple","google","apple"]})",
       "https://id.example"},
      {R"({"issuer":"https://id.example","clientId":"c","providers":["apple",1,"kakao"]})",
       "https://id.example",
       {"apple"}},
      {R"({"issuer":"https://id.example","clientId":"c","providers":["Google"]})", {}},
      {R"({"issuer":"https://id.example","clientId":"c","providers":[]})", {}},
      {R"({"issuer":"https://id.example","clientId":"c","providers":"google"})",
       "https://id.example"},
  };
  for (const auto& c : cases) {
    auto config = parse_login_settings(c.text);
    ASSERT_EQ(config.has_value(), c.issuer.has_value()) << c.text;
    if (!config) continue;
    EXPECT_EQ(config->issuer, *c.issuer) << c.text;
    EXPECT_EQ(config->client_id, "c");
    EXPECT_EQ(config->providers, c.providers) << c.text;
  }
  // allow_loopback_http follows the flag as given, even when the issuer is https.
  EXPECT_TRUE(parse_login_settings(
                  R"({"issuer":"http://127.0.0.1/","clientId":"c","allowHttpForTest":true})")
                  ->allow_loopback_http);
  EXPECT_FALSE(parse_login_settings(
                   R"({"issuer":"https://127.0.0.1/","clientId":"c","allowHttpForTest":false})")
                   ->allow_loopback_http);
}

TEST(SignInPieces, IdTokenPayloads) {
  const std::string header = base64url_encode("{}");
  const std::string claims = base64url_encode(R"({"sub":"1"})");  // 16 characters, no padding
  const std::string padded = base64url_encode(R"({"s":1})") + "==";
  // A token needs exactly three dot-separated parts, the signature may be empty, the payload may
  // carry "=" padding, and any JSON value passes, arrays included; a 5-character payload cannot be
  // base64url, since 5 mod 4 = 1.
  struct Case {
    std::string token;
    std::optional<std::string> payload;
  } cases[] = {
      {header + "." + claims + ".sig", R"({"sub":"1"})"},
      {header + "." + claims + ".", R"({"sub":"1"})"},
      {header + "." + padded + ".sig", R"({"s":1})"},
      {header + "." + base64url_encode("[1,2]") + ".x", "[1,2]"},
      {header + "." + claims, {}},
      {header + "." + claims + ".sig.more", {}},
      {header + "." + claims.substr(0, 5) + ".sig", {}},  // an impossible length
      {header + ".eyJ+In0.sig", {}},                      // outside the alphabet
      {header + ".eyJzdWIiOiIxIn1.sig", {}},              // bits left in the last character
      {header + "." + base64url_encode("not json") + ".sig", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto decoded = decode_id_token_payload(c.token);
    ASSERT_EQ(decoded.has_value(), c.payload.has_value()) << c.token;
    if (decoded) {
      EXPECT_EQ(decoded->dump(), *c.payload) << c.token;
    }
  }
}

TEST(SignInPieces, UserFromClaims) {
  // Each "가" is three bytes in UTF-8, so 150 of them make 450 bytes; the name keeps the first 300
  // bytes, 100 whole characters, the same 100-character limit the ASCII mail case shows, while the
  // email keeps 200.
  const std::string korean150 = [] {
    std::string s;
    for (int i = 0; i < 150; ++i) s += "가";
    return s;
  }();
  const std::string long_mail = std::string(250, 'm') + "@x";
  // The name falls back from name to preferred_username to email to a fixed default whenever the
  // claim is missing, empty or not text; claims that are not an object act as an empty set, and a
  // provider outside the configured list comes back empty.
  struct Case {
    Json claims;
    std::string provider;
    Json user;
  } cases[] = {
      {{{"name", "Kim"}, {"preferred_username", "kim"}, {"email", "k@x"}},
       "google",
       {{"name", "Kim"}, {"email", "k@x"}, {"provider", "google"}}},
      {{{"name", ""}, {"preferred_username", "kim"}, {"email", "k@x"}},
       "apple",
       {{"name", "kim"}, {"email", "k@x"}, {"provider", "apple"}}},
      {{{"name", 5}, {"email", "k@x"}}, "kakao", {{"name", "k@x"}, {"email", "k@x"}, {"provider", ""}}},
      {Json::object(), "google", {{"name", "사용자"}, {"email", ""}, {"provider", "google"}}},
      {{{"email", 1}}, "", {{"name", "사용자"}, {"email", ""}, {"provider", ""}}},
      {Json::array(), "google", {{"name", "사용자"}, {"email", ""}, {"provider", "google"}}},
      {{{"name", korean150}},
       "google",
       {{"name", korean150.substr(0, 300)}, {"email", ""}, {"provider", "google"}}},
      {{{"email", long_mail}},
       "google",
       {{"name", long_mail.substr(0, 100)}, {"email", long_mail.substr(0, 200)},
        {"provider", "google"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(user_from_claims(c.claims, c.provider), c.user) << c.claims.dump();
  }
}

TEST(SignInPieces, OriginsAndAudiencesAndGroups) {
  // Scheme and host are compared without case and the default port is filled in; file, blob and
  // empty URLs never match, not even themselves.
  EXPECT_TRUE(same_origin("https://id.example/a", "https://id.example:443/b?c"));
  EXPECT_TRUE(same_origin("https://ID.example/a", "https://id.example"));
  EXPECT_FALSE(same_origin("https://id.example/a", "http://id.example/a"));
  EXPECT_FALSE(same_origin("https://id.example/a", "https://id.example:8443/a"));
  EXPECT_FALSE(same_origin("https://id.example/a", "https://other.example/a"));
  EXPECT_FALSE(same_origin("file:///a", "file:///a"));
  EXPECT_FALSE(same_origin("blob:https://id.example/1", "https://id.example"));
  EXPECT_FALSE(same_origin("", "https://id.example"));

  // audience_contains takes only an array holding the client id as text; a bare string equal to
  // the client does not count here.
  EXPECT_TRUE(audience_contains({"other", kClient}, kClient));
  EXPECT_FALSE(audience_contains({"other", 1}, kClient));
  EXPECT_FALSE(audience_contains(kClient, kClient));

  // Only exact paths in a list count: "/ostrel/manager" does, a path below "/ostrel/staff" does
  // not, and a bare string is not a list.
  EXPECT_TRUE(has_staff_group({{"groups", {"/x", "/ostrel/manager"}}}));
  EXPECT_FALSE(has_staff_group({{"groups", {"/ostrel/staff/team"}}}));
  EXPECT_FALSE(has_staff_group({{"groups", "/ostrel/staff"}}));
  EXPECT_FALSE(has_staff_group(Json::object()));
}

TEST(SignInPieces, TheAuthorizationUrlCarriesItsNinePairsAfterAnyQuery) {
  AuthConfig config{"https://id.example", "client one", {"google"}};
  // When the endpoint already has a query the nine pairs follow "&" instead of "?"; values are
  // form-encoded, so the space in the client id becomes "+" and the redirect URI's ":" and "/" are
  // percent-escaped.
  for (const std::string endpoint : {"https://id.example/auth", "https://id.example/auth?x=1"}) {
    std::string url = authorization_url(*parse_url(endpoint), config,
                                        "http://127.0.0.1:5000/oauth2redirect", "google", "st",
                                        "nn", "ch");
    const std::string pairs =
        "response_type=code&client_id=client+one"
        "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Foauth2redirect"
        "&scope=openid+profile+email&state=st&nonce=nn&code_challenge=ch"
        "&code_challenge_method=S256&kc_idp_hint=google";
    EXPECT_EQ(url, endpoint + (endpoint.find('?') == std::string::npos ? "?" : "&") + pairs);
  }
}

TEST_F(SignIn, StartSignsInWithPkceAndTheSessionOutlivesTheState) {
  start_with();
  EXPECT_EQ(session(), kSignedOut);
  // The window starts minimized and unfocused so that, after the answer, the test can see that a
  // finished sign-in brings it back.
  headless::set_window(a(), "main", [](auto& w) {
    w.minimized = true;
    w.focused = false;
  });

  auto started = begin();
  ASSERT_TRUE(started);
  const Url& request = started->request;
  EXPECT_EQ(request.origin(), parse_url(provider->issuer())->origin());
  EXPECT_EQ(request.path, "/auth");
  Form pairs = form_urldecode(request.query.value_or(""));
  std::vector<std::string> names;
  for (const auto& [name, value] : pairs) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "scope",
                                             "state", "nonce", "code_challenge",
                                             "code_challenge_method", "kc_idp_hint"}));
  auto redirect_uri = *param(pairs, "redirect_uri");
  auto redirect = parse_url(redirect_uri);
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->host, "127.0.0.1");
  EXPECT_EQ(redirect->path, "/oauth2redirect");
  // state and nonce are each 22 characters, the unpadded base64url length of 16 random bytes.
  EXPECT_EQ(started->state.size(), 22u);
  EXPECT_EQ(param(pairs, "nonce")->size(), 22u);
  EXPECT_EQ(param(pairs, "kc_idp_hint"), "google");

  // The browser also asks for an icon on the way.
  EXPECT_EQ(visit(request, "/favicon.ico").status, 404);
  std::string code = provider->authorize(request);
  // state is placed before code here: the order of the pairs in the redirect does not matter.
  auto back = visit(request, "/oauth2redirect?" + query({{"state", started->state}, {"code", code}}));
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.body,
            "<!doctype html><meta charset=\"utf-8\"><title>오스트렐 오피스</title><body "
            "style=\"font:16px sans-serif;padding:40px;text-align:center\">로그인을 "
            "마쳤습니다. 오스트렐 오피스로 돌아가세요.</body>");
  EXPECT_EQ(answer_of(started->answer), kSignedIn);

  // The token request: five fields in order, the verifier proving the challenge.
  auto forms = provider->with([](Provider& p) { return p.token_forms; });
  ASSERT_EQ(forms.size(), 1u);
  const Form& form = forms[0];
  ASSERT_EQ(form.size(), 5u);
  EXPECT_EQ(form[0], (std::pair<std::string, std::string>{"grant_type", "authorization_code"}));
  EXPECT_EQ(form[1], (std::pair<std::string, std::string>{"code", code}));
  EXPECT_EQ(form[2], (std::pair<std::string, std::string>{"redirect_uri", redirect_uri}));
  EXPECT_EQ(form[3], (std::pair<std::string, std::string>{"client_id", kClient}));
  EXPECT_EQ(form[4].first, "code_verifier");
  EXPECT_EQ(pkce_challenge(form[4].second), *param(pairs, "code_challenge"));

  // A finished sign-in restored the window: no longer minimized, and focused.
  auto window = headless::window(a(), "main");
  EXPECT_FALSE(window->minimized);
  EXPECT_TRUE(window->focused);

  auto item = stored();
  ASSERT_TRUE(item);
  auto session_json = parse_json(*item);
  ASSERT_TRUE(session_json);
  EXPECT_EQ(*item, json_text(*session_json)) << "compact, keys sorted";
  EXPECT_EQ((*session_json)["issuer"], provider->issuer());
  EXPECT_EQ((*session_json)["refreshToken"], "rt-" + code);
  EXPECT_EQ(decode_id_token_payload((*session_json)["idToken"].get<std::string>())->at("nonce"),
            *param(pairs, "nonce"));
  EXPECT_EQ(session(), kSignedIn);

  // The new application reads the session back from the keychain alone.
  restart();
  EXPECT_EQ(session(), kSignedIn);
  // Nothing of the sign-in went to a file: code, verifier, tokens.
  EXPECT_FALSE(any_file_holds({code, form[4].second, "rt-" + code, "at-" + code}));
}

TEST_F(SignIn, RedirectsThatDoNotCarryTheStateAreRefusedAndTheWaitGoesOn) {
  start_with();
  auto started = begin();
  ASSERT_TRUE(started);
  const std::string& state = started->state;
  const std::string code = provider->authorize(started->request);

  // A missing state, a state with a prefix or a suffix, a duplicate whose first copy is wrong, and
  // a name in upper case are each refused with the plain-text 400 page.
  for (const std::string& forged :
       {query({{"code", code}}), query({{"code", code}, {"state", "x" + state}}),
        query({{"state", state + "x"}, {"state", state}, {"code", code}}),
        query({{"STATE", state}, {"code", code}})}) {
    auto refused = visit(started->request, "/oauth2redirect?" + forged);
    EXPECT_EQ(refused.status, 400) << forged;
    EXPECT_EQ(refused.body, "잘못된 요청입니다.");
    EXPECT_EQ(refused.header("Content-Type"), "text/plain; charset=UTF-8");
  }
  // wait_for(0s) checks, without waiting, that the refused redirects left the sign-in waiting.
  EXPECT_EQ(started->answer.wait_for(0s), std::future_status::timeout);

  // A state written with escapes is decoded first; the first "state" counts.
  std::string escaped;
  // Every character is percent-encoded in lower-case hex, "A" as %41.
  for (char c : state) escaped += "%" + hex_lower(std::string(1, c));
  visit(started->request, "/oauth2redirect?state=" + escaped + "&state=other&code=" + code);
  EXPECT_EQ(answer_of(started->answer), kSignedIn);
}

TEST_F(SignIn, WhatTheRedirectCarriesDecidesTheAnswer) {
  start_with();
  const std::string failure =
      "<!doctype html><meta charset=\"utf-8\"><title>오스트렐 오피스</title><body "
      "style=\"font:16px sans-serif;padding:40px;text-align:center\">로그인을 마치지 "
      "못했습니다. 오스트렐 오피스로 돌아가 다시 해 주세요.</body>";
  struct Case {
    Form extra;
    bool failure_page;
    std::string answer;
  } cases[] = {
      {{{"error", "access_denied"}}, true, kCancel},
      {{{"code", ""}}, true, kError},
      {{{"error", "server_error"}}, true, kError},
      {{{"error", "access_denied"}, {"code", "not-granted"}}, false, kError},  // the code decides
  };
  // Each case starts a fresh sign-in. error=access_denied alone answers cancel, another error or
  // an empty code answers error, and a code beside an error is redeemed: the page shown is not the
  // failure page, yet the unknown code fails at the token endpoint.
  for (const auto& c : cases) {
    auto started = begin();
    ASSERT_TRUE(started);
    Form pairs = {{"state", started->state}};
    pairs.insert(pairs.end(), c.extra.begin(), c.extra.end());
    auto page = visit(started->request, "/oauth2redirect?" + query(pairs));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body == failure, c.failure_page) << query(c.extra);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("Cache-Control"), "no-store");
    EXPECT_EQ(page.header("Content-Security-Policy"),
              "default-src 'none'; style-src 'unsafe-inline'");
    EXPECT_EQ(answer_of(started->answer), c.answer) << query(c.extra);
  }
  // None of the four redirects stored a session.
  EXPECT_FALSE(stored());
}

TEST_F(SignIn, TheIdTokensClaimsAreChecked) {
  start_with();
  const std::string issuer = provider->issuer();
  struct Case {
    const char* what;
    std::function<void(Json&)> claims;
    std::function<void(Json&)> tokens;
    std::string answer;
  } cases[] = {
      {"iss with a trailing slash", [&](Json& c) { c["iss"] = issuer + "/"; }, {}, kError},
      {"iss missing", [](Json& c) { c.erase("iss"); }, {}, kError},
      {"aud another client", [](Json& c) { c["aud"] = "other"; }, {}, kError},
      {"aud an array with us", [](Json& c) { c["aud"] = {"other", kClient}; }, {}, kSignedIn},
      {"aud an array without us", [](Json& c) { c["aud"] = {"other"}; }, {}, kError},
      {"aud a number", [](Json& c) { c["aud"] = 1; }, {}, kError},
      {"azp the client", [](Json& c) { c["azp"] = kClient; }, {}, kSignedIn},
      {"azp another party", [](Json& c) { c["azp"] = "other"; }, {}, kError},
      {"azp not a text", [](Json& c) { c["azp"] = Json::array({kClient}); }, {}, kError},
      {"azp null", [](Json& c) { c["azp"] = nullptr; }, {}, kError},
      {"nonce of another request", [](Json& c) { c["nonce"] = "replayed"; }, {}, kError},
      {"nonce missing", [](Json& c) { c.erase("nonce"); }, {}, kError},
      {"exp this second", [](Json& c) { c["exp"] = kNow; }, {}, kError},
      {"exp one second ahead", [](Json& c) { c["exp"] = kNow + 1; }, {}, kSignedIn},
      {"exp as a fraction", [](Json& c) { c["exp"] = kNow + 600.5; }, {}, kError},
      {"exp as text", [](Json& c) { c["exp"] = std::to_string(kNow + 600); }, {}, kError},
      {"exp beyond 64 bits", [](Json& c) { c["exp"] = std::uint64_t(1) << 63; }, {}, kError},
      {"claims not an object",
       {},
       [](Json& t) { t["id_token"] = "a." + base64url_encode("[]") + ".c"; },
       kError},
      {"id_token of two parts",
       {},
       [](Json& t) {
         std::string token = t["id_token"];
         // Dropping the last part leaves two dot-separated parts, which decode_id_token_payload
         // refuses.
         t["id_token"] = token.substr(0, token.rfind('.'));
       },
       kError},
      {"id_token missing", {}, [](Json& t) { t.erase("id_token"); }, kError},
  };
  // The tweaks are set under the lock and stay until the next case replaces them. iss must equal
  // the issuer exactly, aud may be the client or an array holding it, azp when present must be the
  // client as text, and exp must be an integer later than kNow that fits 64 signed bits; 2^63 does
  // not.
  for (const auto& c : cases) {
    provider->with([&](Provider& p) {
      p.tweak_claims = c.claims;
      p.tweak_tokens = c.tokens;
    });
    EXPECT_EQ(sign_in(), c.answer) << c.what;
  }
}

TEST_F(SignIn, TheStaffRealmAdmitsOnlyStaffAndEndsTheSessionOfOthers) {
  // With the provider below this realm, a sign-in is admitted only when its groups pass the staff
  // check; a refused one answers denied.
  start_with("/realms/ostrel");
  struct Case {
    Json groups;
    bool admitted;
  } cases[] = {
      {nullptr, false},
      {{"/ostrel/staff/team"}, false},
      {{"/ostrel"}, false},
      {{"/other", "/ostrel/admin"}, true},
      {{"/ostrel/staff"}, true},
  };
  for (const auto& c : cases) {
    provider->with([&](Provider& p) {
      p.tweak_claims = [&](Json& claims) {
        // A null in the case leaves the claim out entirely.
        if (!c.groups.is_null()) claims["groups"] = c.groups;
      };
      // Cleared in each case, so the count below covers this sign-in only.
      p.end_session_forms.clear();
    });
    EXPECT_EQ(sign_in(), c.admitted ? kSignedIn : kDenied) << c.groups;
    auto posts = provider->with([](Provider& p) { return p.end_session_forms; });
    if (c.admitted) {
      EXPECT_TRUE(posts.empty());
      EXPECT_TRUE(stored());
      // Signing out after an admitted case lets the next case start signed out.
      EXPECT_EQ(logout(), "json:null");
    } else {
      ASSERT_EQ(posts.size(), 1u) << c.groups;
      EXPECT_EQ(param(posts[0], "client_id"), kClient);
      // A refused user is signed out at the provider right away with the refresh token just
      // issued, and nothing is stored.
      EXPECT_TRUE(param(posts[0], "refresh_token")->starts_with("rt-"));
      EXPECT_FALSE(stored());
      EXPECT_EQ(session(), kSignedOut);
    }
  }
}

// Two sign-ins, each on a thread of its own: the newer one cancels the first.
TEST_F(SignIn, ASecondStartCancelsTheWaitingOneConcurrently) {
  start_with();
  auto first = begin();
  ASSERT_TRUE(first);

  // A provider that is not configured changes nothing.
  EXPECT_EQ(call({{"op", "start"}, {"provider", "apple"}}), kError);
  EXPECT_EQ(call({{"op", "start"}}), kError);
  // The 300 ms wait shows that the two failed starts left the first sign-in waiting.
  EXPECT_EQ(first->answer.wait_for(300ms), std::future_status::timeout);

  const auto began = std::chrono::steady_clock::now();
  auto second = begin();
  // The second start has to cancel the first within a second; the first loopback port is then
  // closed, so a visit to it finds no connection.
  EXPECT_EQ(answer_of(first->answer), kCancel);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_EQ(visit(first->request, "/oauth2redirect").status, 0) << "the first port still answers";

  ASSERT_TRUE(second);
  EXPECT_NE(second->state, first->state);
  EXPECT_NE(redirect_query_param(second->request, "nonce"),
            redirect_query_param(first->request, "nonce"));
  std::string code = provider->authorize(second->request);
  visit(second->request, "/oauth2redirect?" + query({{"code", code}, {"state", second->state}}));
  EXPECT_EQ(answer_of(second->answer), kSignedIn);
  // Three starts and one discovery fetch: a discovery document that passed is reused for later
  // starts of the same application.
  EXPECT_EQ(provider->with([](Provider& p) { return p.discovery_gets; }), 1) << "cached";
}

TEST_F(SignIn, NoRedirectIn300SecondsCancels) {
  start_with();
  auto started = begin();
  ASSERT_TRUE(started);
  // The browser was asked, so the deadline is set; other requests are answered meanwhile.
  EXPECT_EQ(visit(started->request, "/favicon.ico").status, 404);
  // The headless clock is advanced instead of waited on: 299 s keeps the sign-in waiting, 2 s more
  // passes the 300 s limit.
  headless::advance_clock(a(), 299s);
  EXPECT_EQ(started->answer.wait_for(500ms), std::future_status::timeout);
  headless::advance_clock(a(), 2s);
  EXPECT_EQ(answer_of(started->answer), kCancel);
}

TEST_F(SignIn, FailuresBeforeTheBrowserAnswerError) {
  start_with();
  const Json good = provider->discovery;
  const std::string issuer = provider->issuer();
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
  } cases[] = {
      {"issuer with a trailing slash", [&](Json& d) { d["issuer"] = issuer + "/"; }},
      {"token endpoint elsewhere", [](Json& d) { d["token_endpoint"] = "http://127.0.0.2/t"; }},
      {"authorization endpoint missing", [](Json& d) { d.erase("authorization_endpoint"); }},
      {"authorization endpoint not text", [](Json& d) { d["authorization_endpoint"] = 1; }},
      {"not an object", [](Json& d) { d = Json::array(); }},
  };
  // A discovery with an issuer that differs by a slash, a token endpoint on another host, or a
  // missing or non-text authorization endpoint each answers error; it is fetched anew each time (5
  // gets) and no URL reaches the browser.
  for (const auto& c : cases) {
    provider->with([&](Provider& p) {
      p.discovery = good;
      c.change(p.discovery);
    });
    EXPECT_EQ(call({{"op", "start"}, {"provider", "google"}}), kError) << c.what;
  }
  EXPECT_EQ(provider->with([](Provider& p) { return p.discovery_gets; }), 5) << "nothing cached";
  EXPECT_FALSE(browser.next(0ms));

  provider->with([&](Provider& p) { p.discovery = good; });
  // With the discovery good again, a browser that refuses to open the URL also answers error.
  browser.refuse = true;
  EXPECT_EQ(call({{"op", "start"}, {"provider", "google"}}), kError);
}

// A redirect is not the provider's answer, and no answer of the provider is large.
TEST_F(SignIn, RedirectedOrLargeAnswersFailLikeFailedRequests) {
  start_with();
  // A 302 counts as a failed request; its Location is not followed.
  auto redirect = [](httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/elsewhere");
  };
  // White space after the value: still JSON, one byte over 1 MiB.
  auto large = [](httplib::Response& res) { res.body.resize((1u << 20) + 1, ' '); };
  struct Case {
    const char* what;
    std::function<void(httplib::Response&)> discovery;
    std::function<void(httplib::Response&)> tokens;
  } cases[] = {
      {"discovery redirected", redirect, {}},
      {"discovery too large", large, {}},
      {"tokens redirected", {}, redirect},
      {"tokens too large", {}, large},
  };
  for (const auto& c : cases) {
    provider->with([&](Provider& p) {
      p.discovery_answer = c.discovery;
      p.token_answer = c.tokens;
    });
    // A discovery failure ends the start before the browser is asked, so no URL may be waiting; a
    // token failure needs the whole redirect first.
    if (c.discovery) {
      auto answer = start_async();
      EXPECT_EQ(answer_of(answer), kError) << c.what;
      EXPECT_FALSE(browser.next(0ms)) << c.what;
    } else {
      EXPECT_EQ(sign_in(), kError) << c.what;
    }
    EXPECT_FALSE(stored()) << c.what;
  }
  // With the hooks cleared the same provider works, so the failures came from the hooks alone.
  provider->with([](Provider& p) { p.token_answer = {}; });
  EXPECT_EQ(sign_in(), kSignedIn);
}

// Endpoints written so that a reader other than ours would find another host
// in them: every request still goes to the provider's host, and a server on
// the other host hears nothing, neither the code nor the refresh token.
TEST_F(SignIn, EndpointsThatReadAsAnotherHostReachOnlyTheProvider) {
  std::atomic<int> heard{0};
  LocalServer other(
      [&](httplib::Server& s) {
        s.set_pre_routing_handler([&](const httplib::Request&, httplib::Response& res) {
          ++heard;
          res.set_content(R"({"id_token":"x"})", "application/json");
          return httplib::Server::HandlerResponse::Handled;
        });
      },
      "127.0.0.2");
  start_with();
  const std::string issuer = provider->issuer();
  const std::string near = issuer.substr(std::string_view("http://").size());
  const std::string far = other.authority();
  // Each spelling puts the provider's authority, then backslashes and "@", before the other
  // server's authority; with it as token endpoint the sign-in answers error and stores nothing,
  // while as end-session endpoint the sign-out still answers null.
  const std::function<std::string(const std::string&)> spellings[] = {
      [&](const std::string& path) { return "http://" + near + "\\@" + far + path; },
      [&](const std::string& path) { return "http://" + near + "\\\\@" + far + path; },
      [&](const std::string& path) { return "http:/\\" + near + "\\@" + far + path; },
  };
  for (const auto& spelled : spellings) {
    // The token request: the code and the verifier stay with the provider.
    provider->with([&](Provider& p) {
      p.discovery["token_endpoint"] = spelled("/token");
      p.discovery["end_session_endpoint"] = issuer + "/logout";
    });
    // restart makes a new application fetch the changed discovery instead of reusing its copy.
    restart();
    EXPECT_EQ(sign_in(), kError) << spelled("/token");
    EXPECT_FALSE(stored());

    // The sign-out: the refresh token stays with the provider.
    provider->with([&](Provider& p) {
      p.discovery["token_endpoint"] = issuer + "/token";
      p.discovery["end_session_endpoint"] = spelled("/logout");
    });
    restart();
    EXPECT_EQ(sign_in(), kSignedIn);
    EXPECT_EQ(logout(), "json:null");
    EXPECT_EQ(heard.load(), 0) << spelled("/logout");
  }
}

TEST_F(SignIn, WithoutAKeyringServiceTheSessionLivesInMemoryOnly) {
  // The keychain refuses, so the session lives only in the application's memory.
  headless::reset_keychain(false);
  start_with();
  EXPECT_EQ(sign_in(), kSignedIn);
  EXPECT_EQ(session(), kSignedIn);
  auto forms = provider->with([](Provider& p) { return p.token_forms; });
  ASSERT_EQ(forms.size(), 1u);
  const std::string code = *param(forms[0], "code");
  EXPECT_FALSE(any_file_holds({code, *param(forms[0], "code_verifier"), "rt-" + code}));

  // Sign-out clears it and tells the provider.
  EXPECT_EQ(logout(), "json:null");
  EXPECT_EQ(session(), kSignedOut);
  EXPECT_EQ(provider->with([](Provider& p) { return p.end_session_forms.size(); }), 1u);

  EXPECT_EQ(sign_in(), kSignedIn);
  // Without a keychain the session does not survive a restart.
  restart();
  EXPECT_EQ(session(), kSignedOut);
}

TEST_F(SignIn, LogoutDeletesTheItemAndTellsTheProviderOnce) {
  start_with();
  EXPECT_EQ(sign_in(), kSignedIn);
  ASSERT_TRUE(stored());
  const std::string refresh = (*parse_json(*stored()))["refreshToken"];
  restart();  // the new state fetches the discovery document again
  EXPECT_EQ(logout(), "json:null");
  EXPECT_FALSE(stored());
  EXPECT_EQ(session(), kSignedOut);
  auto posts = provider->with([](Provider& p) { return p.end_session_forms; });
  auto accept = provider->with([](Provider& p) { return p.end_session_accept; });
  ASSERT_EQ(posts.size(), 1u);
  // Exactly client_id and refresh_token, in this order, and no Accept header is sent.
  EXPECT_EQ(posts[0], (Form{{"client_id", kClient}, {"refresh_token", refresh}}));
  EXPECT_EQ(accept[0], "<none>");

  // Nothing stored: no network call at all.
  EXPECT_EQ(logout(), "json:null");
  EXPECT_EQ(provider->with([](Provider& p) { return p.end_session_forms.size(); }), 1u);
}

TEST_F(SignIn, StoredSessionsCountOnlyForTheConfiguredIssuer) {
  start_with();
  const std::string id = context().identifier;
  const std::string issuer = provider->issuer();
  const Json user = {{"name", "N"}, {"email", "e"}, {"provider", ""}};
  struct Case {
    std::optional<std::string> item;
    std::string answer;
  } cases[] = {
      {json_text({{"issuer", issuer}, {"user", user}}),
       R"(json:{"signedIn":true,"user":{"email":"e","name":"N","provider":""}})"},
      {json_text({{"issuer", issuer}, {"user", nullptr}}), R"(json:{"signedIn":true,"user":null})"},
      {json_text({{"issuer", issuer + "/"}, {"user", user}}), kSignedOut},
      {json_text({{"issuer", issuer}}), kSignedOut},
      {json_text({{"user", user}}), kSignedOut},
      {"not json", kSignedOut},
      {std::nullopt, kSignedOut},
  };
  // A stored item counts only when it is JSON whose issuer equals the configured one exactly,
  // without a trailing slash, and that has both issuer and user; user may be null.
  for (const auto& c : cases) {
    headless::set_keychain_text(id, "login", c.item);
    EXPECT_EQ(session(), c.answer) << c.item.value_or("<none>");
  }

  // Signed in while the keychain refused: the memory copy counts while there
  // is no item, and an item that is not JSON hides it.
  headless::reset_keychain(false);
  ASSERT_EQ(sign_in(), kSignedIn);
  // The keychain works again but holds no item, so the session kept in memory still answers signed
  // in.
  headless::reset_keychain(true);
  EXPECT_EQ(session(), kSignedIn);
  headless::set_keychain_text(id, "login", "{broken");
  EXPECT_EQ(session(), kSignedOut);
}

TEST_F(SignIn, AnEndSessionEndpointElsewhereIsNeverTold) {
  start_with();
  // The endpoint is not on the issuer's host, so logout deletes the session without posting to it.
  provider->with([](Provider& p) { p.discovery["end_session_endpoint"] = "http://127.0.0.2:1/x"; });
  EXPECT_EQ(sign_in(), kSignedIn);
  EXPECT_EQ(logout(), "json:null");
  EXPECT_FALSE(stored());

  // A session without a refresh token: nothing to end either.
  provider->with([](Provider& p) {
    p.discovery["end_session_endpoint"] = p.issuer() + "/logout";
    // Without a refresh token there is nothing to post, so the end-session count stays 0.
    p.tweak_tokens = [](Json& t) { t.erase("refresh_token"); };
  });
  restart();
  EXPECT_EQ(sign_in(), kSignedIn);
  EXPECT_EQ(logout(), "json:null");
  EXPECT_EQ(provider->with([](Provider& p) { return p.end_session_forms.size(); }), 0u);
}

TEST_F(SignIn, OffOrUnknownOpsAnswerNull) {
  // No login.json has been written, so sign-in is off: session and logout answer null and start
  // answers error.
  start();
  headless::load_page(a(), "main", kAppPage);
  EXPECT_EQ(session(), "json:null");
  EXPECT_EQ(logout(), "json:null");
  EXPECT_EQ(call({{"op", "start"}, {"provider", "google"}}), kError);

  start_with();
  // Op names are case-sensitive and an unknown one answers null, while an op or provider of the
  // wrong type is rejected with the argument checker's message.
  for (const char* op : {"Session", "", "LOGOUT", "begin"})
    EXPECT_EQ(call({{"op", op}}), "json:null") << op;
  EXPECT_EQ(call({{"op", 1}}),
            "rejected:invalid args for key op of command shell_auth: expected a string, found an "
            "integer");
  EXPECT_EQ(call({{"op", "start"}, {"provider", 2}}),
            "rejected:invalid args for key provider of command shell_auth: expected a string or "
            "null, found an integer");
}

}  // namespace
}  // namespace oz::test
