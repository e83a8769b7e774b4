/*
 * Tests the platform HTTP client against LocalServer instances on loopback addresses. It covers
 * which schemes and hosts are fetched and checks that a request reaches exactly the host its URL
 * was read as naming. It also covers which statuses and sizes the JSON calls accept, how form
 * posts are encoded and that redirects are not followed. Finally it shows how the body size,
 * overall timeout and stall limits end a request. Each server lives only as long as its test's
 * scope.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "unit/kit/local_server.h"

namespace oz {
namespace {

using namespace std::chrono_literals;

using test::LocalServer;

TEST(Http, OnlyHttpsAndLoopbackHttpForTestsAreFetched) {
  LocalServer server([](httplib::Server& s) {
    s.Get("/x", [](const auto&, auto& res) { res.set_content("{}", "application/json"); });
  });
  struct Case {
    std::string url;
    bool allow_loopback_http;
    bool fetched;
  } cases[] = {
      {server.url("/x"), true, true},
      {server.url("/x"), false, false},
      {"http://localhost:1/x", true, false},
      {"http://127.0.0.2:1/x", true, false},
      {"ftp://127.0.0.1/x", true, false},
      {"file:///etc/passwd", true, false},
      {"not a url", true, false},
  };
  for (const auto& c : cases) {
    auto answer = http_get_json(c.url, 5s, c.allow_loopback_http);
    EXPECT_EQ(answer.has_value(), c.fetched) << c.url;
    // A refused http URL must give an error that names https. The ftp, file and non-URL cases need
    // only fail.
    if (!c.fetched && c.url.starts_with("http")) {
      EXPECT_NE(answer.error().text.find("https"), std::string::npos) << c.url;
    }
  }
}

// Two servers, the second on another loopback address that plain http may
// not reach; each records the targets it was asked for. A URL that our reader
// and the client would read differently must still reach the host we read.
TEST(Http, ARequestGoesExactlyWhereItsUrlWasRead) {
  // Both servers' threads append to reached, so every access, including the checks below, holds
  // this mutex.
  std::mutex mutex;
  std::vector<std::string> reached;
  // Returns a route setup whose pre-routing handler answers every request with "{}" and logs
  // "<name> <target>". Any path therefore reaches it, and the log shows which server got which
  // target.
  auto recording = [&](std::string name) {
    return [&, name](httplib::Server& s) {
      s.set_pre_routing_handler([&, name](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        reached.push_back(name + " " + req.target);
        res.set_content("{}", "application/json");
        return httplib::Server::HandlerResponse::Handled;
      });
    };
  };
  LocalServer near(recording("near"));
  LocalServer far(recording("far"), "127.0.0.2");
  const std::string a = near.authority();
  const std::string b = far.authority();
  const std::string port = a.substr(a.find(':') + 1);
  const std::string refused = "refused";
  struct Case {
    std::string url;
    std::string outcome;  // "near <target>" or "refused"
  } cases[] = {
      {"http://" + a + "/x", "near /x"},
      {"http://" + a + "\\@" + b + "/x", "near /@" + b + "/x"},
      {"http://" + a + "\\\\@" + b + "/x", "near //@" + b + "/x"},
      {"http:/\\" + a + "\\@" + b + "/x", "near /@" + b + "/x"},
      {"HTTP://" + a + "/X", "near /X"},
      {"http://LOCALHOST:" + port + "/x", refused},
      {"http://127.0.\t0.1:" + port + "/x", "near /x"},
      {"http://" + a + "\n\\@" + b + "/x", "near /@" + b + "/x"},
      {"http://" + a + "/x\t@" + b, "near /x@" + b},
      {"http://user:secret@" + a + "/x", refused},
      {"http://user@" + a + "/x", refused},
      {"http://" + a + "@" + b + "/x", refused},
      {"http://user%40" + b + "@" + a + "/x", refused},
      {"http://127.0.0.1%5C%40" + b + "/x", refused},
      {"http://" + a + "%5C%40" + b + "/x", refused},
      {"http://" + a + "/%5C%40" + b + "/x", "near /%5C%40" + b + "/x"},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so a refused case proves that no request reached either server.
    reached.clear();
    HttpRequest request;
    request.url = c.url;
    request.allow_loopback_http = true;
    request.timeout = 5s;
    auto answer = http_request(request);
    std::lock_guard lock(mutex);
    if (c.outcome == refused) {
      EXPECT_FALSE(answer) << c.url;
      EXPECT_EQ(reached, std::vector<std::string>{}) << c.url;
    } else {
      EXPECT_TRUE(answer) << c.url << ": " << (answer ? "" : answer.error().message());
      EXPECT_EQ(reached, std::vector<std::string>{c.outcome}) << c.url;
    }
  }
}

// The JSON calls take a 2xx answer of at most 1 MiB; a redirect is not the answer.
TEST(Http, JsonCallsTakeOnlySmallDirectAnswers) {
  LocalServer server([](httplib::Server& s) {
    auto answer = [](const httplib::Request& req, httplib::Response& res) {
      // The query picks the status and body size, so one route serves every case. A 3xx status
      // also gets a Location header, making it a redirect the client could follow.
      res.status = std::stoi(req.get_param_value("status"));
      // White space after the value keeps it JSON at any length.
      std::string body = "{}";
      // "{}" is padded with spaces to the asked length. For example, size 2 leaves "{}", and kMiB
      // gives "{}" followed by 1048574 spaces.
      body.resize(std::stoul(req.get_param_value("size")), ' ');
      res.set_content(body, "application/json");
      if (res.status >= 300 && res.status < 400) res.set_header("Location", "/elsewhere");
    };
    s.Get("/answer", answer);
    s.Post("/answer", answer);
  });
  constexpr std::size_t kMiB = 1u << 20;
  // Exactly 1 MiB (1048576 bytes) is taken, and one byte more is not. Every 2xx with a small body
  // is taken. Every 3xx, 307 and 308 included, fails like a 404.
  struct Case {
    int status;
    std::size_t size;
    bool taken;
  } cases[] = {
      {200, kMiB, true}, {200, kMiB + 1, false}, {201, 2, true},  {299, 2, true},  {300, 2, false},
      {302, 2, false},   {307, 2, false},        {308, 2, false}, {399, 2, false}, {404, 2, false},
  };
  for (const auto& c : cases) {
    const std::string url = server.url("/answer?status=" + std::to_string(c.status) +
                                       "&size=" + std::to_string(c.size));
    // Each case is checked on both the GET and the form POST call, and the two must agree.
    EXPECT_EQ(http_get_json(url, 5s, true).has_value(), c.taken) << c.status << " " << c.size;
    EXPECT_EQ(http_post_form(url, {{"a", "1"}}, true, 5s, true).has_value(), c.taken)
        << c.status << " " << c.size;
  }
}

TEST(Http, ErrorStatusesAndNonJsonBodiesFailJsonCalls) {
  LocalServer server([](httplib::Server& s) {
    s.Get("/missing", [](const auto&, auto& res) { res.status = 404; });
    s.Get("/text", [](const auto&, auto& res) { res.set_content("hello", "text/plain"); });
  });
  // A 404 and a text/plain body both fail the JSON call. The plain http_request takes the same 404
  // as an answer and reports its status.
  EXPECT_FALSE(http_get_json(server.url("/missing"), 5s, true));
  EXPECT_FALSE(http_get_json(server.url("/text"), 5s, true));
  HttpRequest plain;
  plain.url = server.url("/missing");
  plain.allow_loopback_http = true;
  auto answer = http_request(plain);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404);
}

TEST(Http, AFormPostSendsItsFieldsInOrderAndFollowsNoRedirect) {
  std::string received;
  LocalServer server([&](httplib::Server& s) {
    s.Post("/form", [&](const httplib::Request& req, auto& res) {
      // The body and the Accept header are joined with "|", so one string checks both.
      received = req.body + "|" +
                 (req.has_header("Accept") ? req.get_header_value("Accept") : "<no Accept>");
      res.set_content(R"({"ok":true})", "application/json");
    });
    s.Post("/moved", [](const auto&, auto& res) { res.set_redirect("/form", 307); });
  });
  // Fields keep the given order, b before a, and are form-encoded: the space becomes "+" and "&"
  // becomes "%26". With the fourth argument true, "Accept: application/json" is sent.
  auto answer = http_post_form(server.url("/form"), {{"b", "2 3"}, {"a", "&"}}, true, 5s, true);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->dump(), R"({"ok":true})");
  EXPECT_EQ(received, "b=2+3&a=%26|application/json");
  // With the fourth argument false, no Accept header is sent, and the call still succeeds on the
  // same answer.
  EXPECT_TRUE(http_post_form(server.url("/form"), {{"a", "1"}}, false, 5s, true));
  EXPECT_EQ(received, "a=1|<no Accept>");
  received.clear();
  // A redirect is an answer of its own: the form goes nowhere else.
  EXPECT_TRUE(http_post_form(server.url("/moved"), {{"a", "1"}}, false, 5s, true));
  // received stays empty, so the 307 to /form was not followed, yet the call succeeded on the
  // redirect answer itself.
  EXPECT_EQ(received, "");
}

TEST(Http, LimitsEndARequest) {
  LocalServer server([](httplib::Server& s) {
    s.Get("/big", [](const auto&, auto& res) { res.set_content(std::string(4096, 'x'), "a/b"); });
    s.Get("/stall", [](const auto&, auto& res) {
      res.set_chunked_content_provider("a/b", [](std::size_t offset, httplib::DataSink& sink) {
        if (offset == 0) return sink.write("x", 1);
        std::this_thread::sleep_for(3s);
        sink.done();
        return true;
      });
    });
    // 1 GiB, in pieces of 64 KiB as they are asked for.
    auto endless = [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      static const std::string piece(1 << 16, 'x');
      // Returns false once 1 GiB has been offered or a write fails, which ends the provider.
      return offset < (1u << 30) && sink.write(piece.data(), piece.size());
    };
    s.Get("/announced", [endless](const auto&, auto& res) {
      res.set_content_provider(std::size_t{1} << 30, "a/b", endless);
    });
    s.Get("/unannounced", [endless](const auto&, auto& res) {
      res.set_chunked_content_provider("a/b",
                                       [endless](std::size_t offset, httplib::DataSink& sink) {
                                         return endless(offset, 0, sink);
                                       });
    });
    s.Get("/slow", [](const auto&, auto& res) {
      std::this_thread::sleep_for(3s);
      res.set_content("late", "text/plain");
    });
  });
  HttpRequest big;
  big.url = server.url("/big");
  big.allow_loopback_http = true;
  // The 4096-byte body fails at max_body 4095 and passes at 4096, so a body exactly at the limit
  // is allowed.
  big.max_body = 4095;
  EXPECT_FALSE(http_request(big));
  big.max_body = 4096;
  std::size_t pieces = 0;
  // With on_piece set, the body is handed over in pieces with the status and the announced total.
  // The pieces must all be 'x' and add up to 4096.
  big.on_piece = [&](long status, std::string_view piece, std::optional<std::uint64_t> total) {
    EXPECT_EQ(status, 200);
    EXPECT_EQ(piece, std::string(piece.size(), 'x'));
    pieces += piece.size();
    EXPECT_EQ(total, 4096u);
    return true;
  };
  auto streamed = http_request(big);
  ASSERT_TRUE(streamed);
  EXPECT_EQ(pieces, 4096u);
  EXPECT_EQ(streamed->body, "") << "the pieces were handed over, not kept";

  // A body over the limit: refused before it is read when its length is
  // announced, and at the limit when it is not.
  struct Case {
    const char* path;
    std::size_t most;  // bytes handed over at most
  } over[] = {{"/announced", 0}, {"/unannounced", 1 << 20}};
  // "/announced" declares 1 GiB in advance, so nothing may reach on_piece. "/unannounced" is
  // chunked, so up to the 1 MiB limit may be handed over before the request fails.
  for (const Case& c : over) {
    HttpRequest request;
    request.url = server.url(c.path);
    request.allow_loopback_http = true;
    request.max_body = 1 << 20;
    std::size_t received = 0;
    request.on_piece = [&](long, std::string_view piece, std::optional<std::uint64_t>) {
      received += piece.size();
      return true;
    };
    auto answer = http_request(request);
    ASSERT_FALSE(answer) << c.path;
    EXPECT_EQ(answer.error().message(), "the answer is too large") << c.path;
    EXPECT_LE(received, c.most) << c.path;
  }

  HttpRequest slow;
  slow.url = server.url("/slow");
  slow.allow_loopback_http = true;
  // /slow waits 3 s before answering, so a 500 ms timeout must end the request well inside 2.5 s
  // rather than at the answer.
  slow.timeout = 500ms;
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(http_request(slow));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);

  // A body that stops arriving ends at the stall limit.
  HttpRequest stalled;
  stalled.url = server.url("/stall");
  stalled.allow_loopback_http = true;
  // /stall sends one byte and then nothing for 3 s. Ending in under 2.5 s shows the 1 s stall
  // limit cut it off.
  stalled.stall_limit = 1s;
  started = std::chrono::steady_clock::now();
  EXPECT_FALSE(http_request(stalled));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
}

}  // namespace
}  // namespace oz
