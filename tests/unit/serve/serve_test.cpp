#include "serve/serve.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace oz {
namespace {

namespace fs = std::filesystem;

// A small web office on disk:
//   base/site/   the web root      base/site2/page.html   a sibling folder
//   base/secret.txt                outside every root
class ServeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "oz-serve-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = new fs::path(fs::canonical(pattern));
    root_ = new fs::path(*base_ / "site");
    fs::create_directories(*root_ / "sub");
    fs::create_directories(*base_ / "site2");

    write("site/index.html", "<p>home</p>");
    write("site/sub/index.html", "<p>sub</p>");
    write("site/ten.bin", "0123456789");
    write("site/empty.txt", "");
    write("site/app.mjs", "export {};");
    write("site/STYLE.CSS", "p{}");
    write("site/font.woff2", "w");
    write("site/data.v2.Json", "{}");
    write("site/README", "r");
    write("site/notes.xyz", "x");
    write("site/trailing.", "t");
    write("site/.hidden", "h");
    write("site2/page.html", "<p>sibling</p>");
    write("secret.txt", "secret");
    fs::create_symlink("ten.bin", *root_ / "inside");
    fs::create_symlink("../secret.txt", *root_ / "out");
    fs::create_symlink("../site2", *root_ / "sibling");
    ASSERT_EQ(::mkfifo((*root_ / "pipe").c_str(), 0600), 0);
  }

  static void TearDownTestSuite() {
    fs::remove_all(*base_);
    delete root_;
    delete base_;
  }

  static void write(const std::string& name, const std::string& text) {
    std::ofstream(*base_ / name, std::ios::binary) << text;
  }

  static SchemeResponse serve(std::string method, std::string url, Headers headers = {}) {
    return serve_from_root(root_, {std::move(method), std::move(url), std::move(headers)});
  }
  static SchemeResponse get(const std::string& path, Headers headers = {}) {
    return serve("GET", "ostrel://localhost" + path, std::move(headers));
  }

  static fs::path* base_;
  static fs::path* root_;
};

fs::path* ServeTest::base_ = nullptr;
fs::path* ServeTest::root_ = nullptr;

// The body as the engine would receive it: held whole, or read from the file.
std::string text(const SchemeResponse& response) {
  if (!response.file) return std::string(response.body.begin(), response.body.end());
  FileBody body = *response.file;
  std::string out(body.length, '\0');
  auto read = read_file_body(body, out.data(), out.size());
  EXPECT_TRUE(read && *read == out.size());
  return out;
}

std::optional<std::string> header(const SchemeResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// The header names after the three security headers.
std::vector<std::string> own_header_names(const SchemeResponse& response) {
  std::vector<std::string> names;
  for (std::size_t i = 3; i < response.headers.size(); ++i) {
    names.push_back(response.headers[i].first);
  }
  return names;
}

void expect_security_headers_first(const SchemeResponse& response) {
  const Headers expected = {{"Content-Security-Policy", std::string(kContentSecurityPolicy)},
                            {"X-Content-Type-Options", "nosniff"},
                            {"Cache-Control", "no-cache"}};
  ASSERT_GE(response.headers.size(), 3u);
  EXPECT_EQ(Headers(response.headers.begin(), response.headers.begin() + 3), expected);
}

TEST_F(ServeTest, UnsetWebRootIsAnError) {
  SchemeResponse response = serve_from_root(nullptr, {"GET", "ostrel://localhost/ten.bin", {}});
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(text(response), "error");
}

TEST_F(ServeTest, AcceptsOnlyTheAppHost) {
  struct Case {
    std::string url;
    int status;
  };
  const Case cases[] = {
      {"ostrel://localhost/ten.bin", 200},
      {"ostrel://LocalHost/ten.bin", 200},
      {"ostrel://Ostrel.LOCALhost/ten.bin", 200},
      {"ostrel://localhost:8080/ten.bin", 200},
      {"ostrel://user:pass@localhost/ten.bin", 200},
      {"ostrel://localhost?x=1", 200},  // no path: the index
      {"ostrel://localhost", 200},
      {"ostrel://example.com/ten.bin", 404},
      {"ostrel://evil.localhost/ten.bin", 404},
      {"ostrel://localhost.evil/ten.bin", 404},
      {"ostrel://localhost@evil/ten.bin", 404},
      {"ostrel://evil:1@x/ten.bin", 404},
      {"ostrel:///ten.bin", 404},
      {"ostrel:/ten.bin", 404},
      {"/ten.bin", 404},
  };
  for (const auto& c : cases) {
    SchemeResponse response = serve("GET", c.url);
    EXPECT_EQ(response.status, c.status) << c.url;
    if (c.status == 404) {
      EXPECT_EQ(text(response), "not found") << c.url;
    }
  }
}

TEST_F(ServeTest, AcceptsOnlyGetAndHead) {
  struct Case {
    std::string method;
    std::string host;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "localhost", 200, "0123456789"},
      {"HEAD", "localhost", 200, ""},
      {"POST", "localhost", 405, "method not allowed"},
      {"get", "localhost", 405, "method not allowed"},
      {"PUT", "ostrel.localhost", 405, "method not allowed"},
      {"POST", "example.com", 404, "not found"},  // the host is checked first
  };
  for (const auto& c : cases) {
    SchemeResponse response = serve(c.method, "ostrel://" + c.host + "/ten.bin");
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.host;
    EXPECT_EQ(text(response), c.body) << c.method << " " << c.host;
  }
}

TEST_F(ServeTest, ServesOnlyFilesInsideTheSite) {
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/../secret.txt", 403, "forbidden"},
      {"/%2e%2e/secret.txt", 403, "forbidden"},
      {"/%2E%2E/secret.txt", 403, "forbidden"},
      {"/sub/../ten.bin", 403, "forbidden"},  // refused even though it stays inside
      {"/..%2fsecret.txt", 403, "forbidden"},
      {"/%2e%2e%2Fsite2%2Fpage.html", 403, "forbidden"},
      {"/../site2/page.html", 403, "forbidden"},
      {"/sub%5Cindex.html", 403, "forbidden"},
      {"/sub\\index.html", 403, "forbidden"},
      {"/c:/ten.bin", 403, "forbidden"},
      {"/ten.bin:stream", 403, "forbidden"},
      {"/out", 403, "forbidden"},                // a link that leads out of the site
      {"/sibling/page.html", 403, "forbidden"},  // "site2" shares the root's name as a prefix
      {"/ten.bin%00.html", 400, "bad request"},
      {"/%FF", 400, "bad request"},
      {"/missing.txt", 404, "not found"},
      {"/inside", 200, "0123456789"},  // a link that stays inside is fine
      {"//./ten.bin", 200, "0123456789"},
      {"/%74en.bin", 200, "0123456789"},
      {"/ten.bin?../../secret.txt", 200, "0123456789"},
      {"/ten.bin#/../secret.txt", 200, "0123456789"},
  };
  for (const auto& c : cases) {
    SchemeResponse response = get(c.path);
    EXPECT_EQ(response.status, c.status) << c.path;
    EXPECT_EQ(text(response), c.body) << c.path;
    if (c.status != 200) {
      EXPECT_EQ(own_header_names(response), std::vector<std::string>{"Content-Type"}) << c.path;
      EXPECT_EQ(header(response, "Content-Type"), "text/plain; charset=utf-8") << c.path;
    }
  }
}

TEST_F(ServeTest, ServesTheFolderIndex) {
  SchemeResponse root = get("/");
  SchemeResponse index = get("/index.html");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(text(root), "<p>home</p>");
  EXPECT_EQ(root.headers, index.headers);
  EXPECT_EQ(header(root, "Content-Type"), "text/html; charset=utf-8");

  EXPECT_EQ(text(get("/sub/")), "<p>sub</p>");
  EXPECT_EQ(text(get("/sub%2F")), "<p>sub</p>");

  SchemeResponse folder = get("/sub");
  EXPECT_EQ(folder.status, 404);
  EXPECT_EQ(text(folder), "not found");
}

TEST_F(ServeTest, RefusesAFifoWithoutWaitingForAWriter) {
  auto answer = std::async(std::launch::async, [] { return get("/pipe"); });
  if (answer.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
    // Let the stuck open or read finish so that the test can end.
    int fd = ::open((*root_ / "pipe").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    FAIL() << "serving a FIFO blocked";
  }
  SchemeResponse response = answer.get();
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(text(response), "not found");
}

TEST_F(ServeTest, MediaTypeFollowsTheExtension) {
  struct Case {
    std::string path;
    std::string type;
  };
  const Case cases[] = {
      {"/app.mjs", "text/javascript; charset=utf-8"},
      {"/STYLE.CSS", "text/css; charset=utf-8"},
      {"/font.woff2", "font/woff2"},
      {"/data.v2.Json", "application/json; charset=utf-8"},
      {"/inside", "application/octet-stream"},  // named by the link's target, ten.bin
      {"/README", "application/octet-stream"},
      {"/notes.xyz", "application/octet-stream"},
      {"/trailing.", "application/octet-stream"},
      {"/.hidden", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SchemeResponse response = get(c.path);
    EXPECT_EQ(response.status, 200) << c.path;
    EXPECT_EQ(header(response, "Content-Type"), c.type) << c.path;
  }
}

TEST_F(ServeTest, AnswersByteRanges) {
  struct Case {
    std::string path;
    std::string name;
    std::string value;
    int status;
    std::string content_range;  // "" when absent
    std::string body;
  };
  const Case cases[] = {
      {"/ten.bin", "", "", 200, "", "0123456789"},
      {"/ten.bin", "range", "bytes=0-0", 206, "bytes 0-0/10", "0"},
      {"/ten.bin", "Range", "bytes=-3", 206, "bytes 7-9/10", "789"},
      {"/ten.bin", "RANGE", "bytes=-20", 206, "bytes 0-9/10", "0123456789"},
      {"/ten.bin", "range", "bytes=5-100", 206, "bytes 5-9/10", "56789"},
      {"/ten.bin", "range", "bytes=5-", 206, "bytes 5-9/10", "56789"},
      {"/ten.bin", "range", "bytes=+2-+3", 206, "bytes 2-3/10", "23"},
      {"/ten.bin", "range", "bytes=9-9", 206, "bytes 9-9/10", "9"},
      {"/ten.bin", "range", "bytes=-0", 416, "bytes */10", ""},
      {"/ten.bin", "range", "bytes=10-", 416, "bytes */10", ""},
      {"/ten.bin", "range", "bytes=5-2", 416, "bytes */10", ""},
      {"/ten.bin", "range", "bytes=", 200, "", "0123456789"},
      {"/ten.bin", "range", "bytes=-", 200, "", "0123456789"},
      {"/ten.bin", "range", "bytes=abc", 200, "", "0123456789"},
      {"/ten.bin", "range", "bytes=2", 200, "", "0123456789"},
      {"/ten.bin", "range", "bytes=0-1,4-5", 200, "", "0123456789"},
      {"/ten.bin", "range", "bytes= 0-1", 200, "", "0123456789"},
      {"/ten.bin", "range", "bytes=+-1", 200, "", "0123456789"},
      {"/ten.bin", "range", "bytes=0-18446744073709551616", 200, "", "0123456789"},
      {"/ten.bin", "range", "bytes=0-1\x01", 200, "", "0123456789"},
      {"/ten.bin", "range", "Bytes=0-1", 200, "", "0123456789"},
      {"/ten.bin", "range", "items=0-1", 200, "", "0123456789"},
      {"/ten.bin", "x-range", "bytes=0-1", 200, "", "0123456789"},
      {"/empty.txt", "", "", 200, "", ""},
      {"/empty.txt", "range", "bytes=0-0", 416, "bytes */0", ""},
      {"/empty.txt", "range", "bytes=0-", 416, "bytes */0", ""},
      {"/empty.txt", "range", "bytes=-1", 416, "bytes */0", ""},
      {"/empty.txt", "range", "bytes=-0", 416, "bytes */0", ""},
      {"/empty.txt", "range", "bytes=abc", 200, "", ""},
  };
  for (const auto& c : cases) {
    std::string label = c.path + " " + c.name + ": " + c.value;
    Headers headers;
    if (!c.name.empty()) headers.emplace_back(c.name, c.value);
    SchemeResponse response = get(c.path, headers);
    EXPECT_EQ(response.status, c.status) << label;
    EXPECT_EQ(text(response), c.body) << label;
    EXPECT_EQ(header(response, "Content-Range").value_or(""), c.content_range) << label;
    std::vector<std::string> names;
    if (c.status == 416) {
      names = {"Content-Range"};
    } else {
      EXPECT_EQ(header(response, "Content-Length"), std::to_string(c.body.size())) << label;
      names = {"Content-Type", "Accept-Ranges", "Content-Length"};
      if (c.status == 206) names.insert(names.begin() + 2, "Content-Range");
    }
    EXPECT_EQ(own_header_names(response), names) << label;
  }
}

TEST_F(ServeTest, HeadIsGetWithoutTheBody) {
  struct Case {
    std::string path;
    std::string range;
  };
  const Case cases[] = {
      {"/ten.bin", ""}, {"/ten.bin", "bytes=2-4"}, {"/ten.bin", "bytes=10-"}, {"/empty.txt", ""},
      {"/", ""},
  };
  for (const auto& c : cases) {
    Headers headers;
    if (!c.range.empty()) headers.emplace_back("range", c.range);
    SchemeResponse got = serve("GET", "ostrel://localhost" + c.path, headers);
    SchemeResponse head = serve("HEAD", "ostrel://localhost" + c.path, headers);
    EXPECT_EQ(head.status, got.status) << c.path << " " << c.range;
    EXPECT_EQ(head.headers, got.headers) << c.path << " " << c.range;
    EXPECT_TRUE(head.body.empty() && !head.file) << c.path << " " << c.range;
  }
}

TEST_F(ServeTest, EveryAnswerStartsWithTheSecurityHeaders) {
  const SchemeResponse responses[] = {
      get("/ten.bin"),
      get("/ten.bin", {{"range", "bytes=1-2"}}),
      get("/ten.bin", {{"range", "bytes=10-"}}),
      get("/%FF"),
      get("/../secret.txt"),
      get("/missing"),
      serve("POST", "ostrel://localhost/ten.bin"),
      serve_from_root(nullptr, {"GET", "ostrel://localhost/", {}}),
      plain_status_response(418, "teapot"),
      finish_response(204, {{"X-One", "1"}, {"X-Two", "2"}}, {}),
  };
  for (const auto& response : responses) {
    SCOPED_TRACE(response.status);
    expect_security_headers_first(response);
  }
}

TEST(ServeResponse, SecurityPolicyText) {
  EXPECT_EQ(kContentSecurityPolicy,
            "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; "
            "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
            "font-src 'self' data:; "
            "connect-src 'self' blob: data: ipc: http://ipc.localhost https://ipc.localhost; "
            "worker-src 'self' blob:; frame-src 'self' blob:; object-src 'none'; "
            "base-uri 'self'; form-action 'self'; frame-ancestors 'self'");
}

TEST(ServeResponse, FinishKeepsTheGivenHeadersInOrderAfterTheSecurityHeaders) {
  SchemeResponse response = finish_response(204, {{"X-B", "2"}, {"X-A", "1"}}, {'o', 'k'});
  EXPECT_EQ(response.status, 204);
  EXPECT_EQ(own_header_names(response), (std::vector<std::string>{"X-B", "X-A"}));
  EXPECT_EQ(text(response), "ok");
}

// A file that shrinks while it is sent ends its body with an error, not with made-up bytes.
TEST_F(ServeTest, AFileThatShrinksWhileSentEndsWithAnError) {
  write("site/shrinks.bin", std::string(100, 'a'));
  SchemeResponse response = get("/shrinks.bin", {{"range", "bytes=10-"}});
  ASSERT_TRUE(response.file);
  FileBody body = *response.file;
  char piece[40];
  auto first = read_file_body(body, piece, sizeof piece);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 40u);
  fs::resize_file(*root_ / "shrinks.bin", 60);
  auto second = read_file_body(body, piece, sizeof piece);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 10u);  // what is still there, and no more
  EXPECT_FALSE(read_file_body(body, piece, sizeof piece));
  EXPECT_EQ(body.length, 40u);
}

}  // namespace
}  // namespace oz
