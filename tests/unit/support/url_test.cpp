#include "support/url.h"

#include <gtest/gtest.h>

namespace oz {
namespace {

struct HrefCase {
  const char* input;
  const char* base;  // nullptr: parsed on its own
  const char* href;  // nullptr: the parse fails
};

void check(const HrefCase& c) {
  std::optional<Url> base;
  if (c.base) {
    base = parse_url(c.base);
    ASSERT_TRUE(base) << "base " << c.base;
  }
  auto url = parse_url(c.input, base ? &*base : nullptr);
  if (!c.href) {
    EXPECT_FALSE(url) << testing::PrintToString(c.input) << " parsed as " << url->href();
    return;
  }
  ASSERT_TRUE(url) << testing::PrintToString(c.input) << " did not parse";
  EXPECT_EQ(url->href(), c.href) << testing::PrintToString(c.input);
  // A serialized URL reads back as itself.
  auto again = parse_url(url->href());
  ASSERT_TRUE(again) << url->href();
  EXPECT_EQ(again->href(), url->href());
}

TEST(Url, SpecialSchemes) {
  const HrefCase cases[] = {
      {"http://example.com/", nullptr, "http://example.com/"},
      {"http://example.com", nullptr, "http://example.com/"},
      {" \t\x01http://example.com/a\n\tb\r \x1F", nullptr, "http://example.com/ab"},
      {"HTTP://Ex\tample.COM/A", nullptr, "http://example.com/A"},
      {"http:example.com", nullptr, "http://example.com/"},
      {"http:///example.com/", nullptr, "http://example.com/"},
      {"http:\\\\example.com\\a\\b", nullptr, "http://example.com/a/b"},
      {"https://example.com:443/", nullptr, "https://example.com/"},
      {"https://example.com:0443/", nullptr, "https://example.com/"},
      {"https://example.com:80/", nullptr, "https://example.com:80/"},
      {"http://example.com:/x", nullptr, "http://example.com/x"},
      {"http://example.com:65535", nullptr, "http://example.com:65535/"},
      {"ws://h:80/s", nullptr, "ws://h/s"},
      {"wss://h:443?q", nullptr, "wss://h/?q"},
      {"ftp://h:21/x", nullptr, "ftp://h/x"},
      {"http://user:pa:ss@host/", nullptr, "http://user:pa%3Ass@host/"},
      {"http://a@b@c/", nullptr, "http://a%40b@c/"},
      {"http://:@host/", nullptr, "http://host/"},
      {"http://us er:p@ss@h/", nullptr, "http://us%20er:p%40ss@h/"},
      {"http://h/a/b/../../../c", nullptr, "http://h/c"},
      {"http://h/a/%2e%2E/b", nullptr, "http://h/b"},
      {"http://h/a/.%2e", nullptr, "http://h/"},
      {"http://h/a/.", nullptr, "http://h/a/"},
      {"http://h/a/%2e/b/./c", nullptr, "http://h/a/b/c"},
      {"http://h/a/...", nullptr, "http://h/a/..."},
      {"http://h/a\\..\\b", nullptr, "http://h/b"},
      {"http://h/a b\"<>`{}^|%41", nullptr, "http://h/a%20b%22%3C%3E%60%7B%7D%5E|%41"},
      {"http://h/\xC3\xA9", nullptr, "http://h/%C3%A9"},
      {"http://h/\xFF", nullptr, "http://h/%EF%BF%BD"},
      {"http://h/?a'b c\"<>?`{}", nullptr, "http://h/?a%27b%20c%22%3C%3E?`{}"},
      {"http://h/#a b\"<>`#{}'", nullptr, "http://h/#a%20b%22%3C%3E%60#{}'"},
      {"http://h?#", nullptr, "http://h/?#"},
      {"http://", nullptr, nullptr},
      {"http:", nullptr, nullptr},
      {"http://user@/", nullptr, nullptr},
      {"http://a:b@", nullptr, nullptr},
      {"http://h:65536/", nullptr, nullptr},
      {"http://h:-1/", nullptr, nullptr},
      {"http://h:8a/", nullptr, nullptr},
      {"http://h:1:2/", nullptr, nullptr},
      {"1http://h/", nullptr, nullptr},
      {"//h/", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const HrefCase& c : cases) check(c);
}

TEST(Url, Domains) {
  const HrefCase cases[] = {
      {"http://EXAMPLE.com./", nullptr, "http://example.com./"},
      {"http://ex%41mple.com/", nullptr, "http://example.com/"},
      {"http://xn--bcher-kva.de/", nullptr, "http://xn--bcher-kva.de/"},
      {"http://a-b_c~!$&'()*+,;=/", nullptr, "http://a-b_c~!$&'()*+,;=/"},
      {"http://b\xC3\xBC"
       "cher.de/",
       nullptr, nullptr},  // needs IDNA
      {"http://b%C3%BCcher.de/", nullptr, nullptr},
      {"http://exa mple.com/", nullptr, nullptr},
      {"http://ex%20ample/", nullptr, nullptr},
      {"http://a%00b/", nullptr, nullptr},
      {"http://a<b/", nullptr, nullptr},
      {"http://a^b/", nullptr, nullptr},
      {"http://a|b/", nullptr, nullptr},
      {"http://%25/", nullptr, nullptr},
      {"http://a%/", nullptr, nullptr},
      {"http://a%2F/", nullptr, nullptr},
      {"http://a\x7F/", nullptr, nullptr},
  };
  for (const HrefCase& c : cases) check(c);
}

TEST(Url, Ipv4) {
  const HrefCase cases[] = {
      {"http://192.168.0.1/", nullptr, "http://192.168.0.1/"},
      {"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
      {"http://0300.0250.0.1/", nullptr, "http://192.168.0.1/"},
      {"http://3232235521/", nullptr, "http://192.168.0.1/"},
      {"http://0xC0A80001/", nullptr, "http://192.168.0.1/"},
      {"http://4294967295/", nullptr, "http://255.255.255.255/"},
      {"http://1.0x100/", nullptr, "http://1.0.1.0/"},
      {"http://1.2.3.4./", nullptr, "http://1.2.3.4/"},
      {"http://0x/", nullptr, "http://0.0.0.0/"},
      {"http://00/", nullptr, "http://0.0.0.0/"},
      {"http://1.2.foo/", nullptr, "http://1.2.foo/"},
      {"http://0xg/", nullptr, "http://0xg/"},
      {"http://1.16777215/", nullptr, "http://1.255.255.255/"},
      {"http://1.2.65535/", nullptr, "http://1.2.255.255/"},
      {"http://4294967296/", nullptr, nullptr},
      {"http://1.16777216/", nullptr, nullptr},
      {"http://999999999999999999999/", nullptr, nullptr},
      {"http://256.0.0.1/", nullptr, nullptr},
      {"http://1.2.3.256/", nullptr, nullptr},
      {"http://1.2.65536/", nullptr, nullptr},
      {"http://1.2.3.4.5/", nullptr, nullptr},
      {"http://1.2.3.09/", nullptr, nullptr},
      {"http://foo.09/", nullptr, nullptr},
      {"http://foo.0x/", nullptr, nullptr},
      {"http://1..2/", nullptr, nullptr},
      {"sc://1.2.3/", nullptr, "sc://1.2.3/"},  // only special schemes have IPv4 hosts
      {"sc://0x7f.1/", nullptr, "sc://0x7f.1/"},
  };
  for (const HrefCase& c : cases) check(c);
}

TEST(Url, Ipv6) {
  const HrefCase cases[] = {
      {"http://[::1]/", nullptr, "http://[::1]/"},
      {"http://[0:0:0:0:0:0:0:1]", nullptr, "http://[::1]/"},
      {"http://[::]/", nullptr, "http://[::]/"},
      {"http://[ABCD::]/", nullptr, "http://[abcd::]/"},
      {"http://[1:0:0:2:0:0:0:3]/", nullptr, "http://[1:0:0:2::3]/"},
      {"http://[1:0:0:2:0:0:3:4]/", nullptr, "http://[1::2:0:0:3:4]/"},
      {"http://[1:2:3:4:5:6:7:0]/", nullptr, "http://[1:2:3:4:5:6:7:0]/"},
      {"http://[0001:02:003:0004::]/", nullptr, "http://[1:2:3:4::]/"},
      {"http://[::ffff:192.168.0.1]/", nullptr, "http://[::ffff:c0a8:1]/"},
      {"http://[::1]:8080/", nullptr, "http://[::1]:8080/"},
      {"http://[::1]:80/", nullptr, "http://[::1]/"},
      {"sc://[::1]/", nullptr, "sc://[::1]/"},
      {"http://[::1/", nullptr, nullptr},
      {"http://[::1]x/", nullptr, nullptr},
      {"http://[]/", nullptr, nullptr},
      {"http://[1::2::3]/", nullptr, nullptr},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, nullptr},
      {"http://[1:2:3:4:5:6:7]/", nullptr, nullptr},
      {"http://[:1]/", nullptr, nullptr},
      {"http://[1:]/", nullptr, nullptr},
      {"http://[00001::]/", nullptr, nullptr},
      {"http://[0x1::]/", nullptr, nullptr},
      {"http://[::1.2.3]/", nullptr, nullptr},
      {"http://[::1.2.3.4.5]/", nullptr, nullptr},
      {"http://[::127.0.0.01]/", nullptr, nullptr},
      {"http://[::1.2.3.256]/", nullptr, nullptr},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]/", nullptr, nullptr},
  };
  for (const HrefCase& c : cases) check(c);
}

TEST(Url, OtherSchemes) {
  const HrefCase cases[] = {
      {"ostrel://localhost/index.html", nullptr, "ostrel://localhost/index.html"},
      {"OSTREL://LocalHost/a/../b?x#y", nullptr, "ostrel://LocalHost/b?x#y"},
      {"ostrel://localhost:1234/", nullptr, "ostrel://localhost:1234/"},
      {"ostrel://localhost", nullptr, "ostrel://localhost"},
      {"ostrel:/a/../b", nullptr, "ostrel:/b"},
      {"sc://a%20b/", nullptr, "sc://a%20b/"},
      {"sc://\xC3\xA9/", nullptr, "sc://%C3%A9/"},
      {"sc://", nullptr, "sc://"},
      {"sc:///x", nullptr, "sc:///x"},
      {"sc://h/a b?c'd#e f", nullptr, "sc://h/a%20b?c'd#e%20f"},
      {"sc://h\\a", nullptr, nullptr},  // "\" is not a separator here, and not a host code point
      {"sc:/.//p", nullptr, "sc:/.//p"},
      {"sc:/..//p", nullptr, "sc:/.//p"},
      {"sc://a b/", nullptr, nullptr},
      {"sc://a^b/", nullptr, nullptr},
      {"sc://:1/", nullptr, nullptr},
      {"sc://h:99999/", nullptr, nullptr},
      {"blob:ostrel://localhost/5d3c", nullptr, "blob:ostrel://localhost/5d3c"},
      {"about:blank", nullptr, "about:blank"},
      {"mailto:x@y.z?subject=a b", nullptr, "mailto:x@y.z?subject=a%20b"},
      {"data:text/html,<b> hi</b>", nullptr, "data:text/html,<b> hi</b>"},
      {"sc:\\a\\..", nullptr, "sc:\\a\\.."},
      {"sc:a\x7F\xC3\xA9", nullptr, "sc:a%7F%C3%A9"},
      {"sc:a  ?q", nullptr, "sc:a %20?q"},  // a space before "?" is encoded
      {"sc:a  #f", nullptr, "sc:a %20#f"},
      {"sc:a  ", nullptr, "sc:a"},  // trailing blanks are trimmed first
      {"sc:", nullptr, "sc:"},
  };
  for (const HrefCase& c : cases) check(c);
}

TEST(Url, File) {
  const HrefCase cases[] = {
      {"file:///C:/x/../y", nullptr, "file:///C:/y"},
      {"file:///C:/..", nullptr, "file:///C:/"},
      {"file:///C|/x", nullptr, "file:///C:/x"},
      {"file://C|/x", nullptr, "file:///C:/x"},
      {"file:c:\\x", nullptr, "file:///c:/x"},
      {"file://localhost/x", nullptr, "file:///x"},
      {"file://LocalHost/x", nullptr, "file:///x"},
      {"file://Host/x", nullptr, "file://host/x"},
      {"file:", nullptr, "file:///"},
      {"file:/x", nullptr, "file:///x"},
      {"file:////x", nullptr, "file:////x"},
      {"file://h:80/", nullptr, nullptr},
      {"file://a b/", nullptr, nullptr},
  };
  for (const HrefCase& c : cases) check(c);
}

TEST(Url, Relative) {
  const char* http = "http://example.com/a/b/c?q#f";
  const char* file = "file:///C:/a/b";
  const HrefCase cases[] = {
      {"d", http, "http://example.com/a/b/d"},
      {"./d/", http, "http://example.com/a/b/d/"},
      {"../d", http, "http://example.com/a/d"},
      {"../../../../d", http, "http://example.com/d"},
      {"g;x=1/../y", http, "http://example.com/a/b/y"},
      {"/d", http, "http://example.com/d"},
      {"\\d", http, "http://example.com/d"},
      {"//other/x", http, "http://other/x"},
      {"\\\\other\\x", http, "http://other/x"},
      {"?z", http, "http://example.com/a/b/c?z"},
      {"#g", http, "http://example.com/a/b/c?q#g"},
      {"", http, "http://example.com/a/b/c?q"},
      {"  d  ", http, "http://example.com/a/b/d"},
      {"http:d", http, "http://example.com/a/b/d"},
      {"https:d", http, "https://d/"},
      {"sc:d", http, "sc:d"},
      {"//", http, nullptr},
      {"c", "sc://h/a/b", "sc://h/a/c"},
      {"/c", "sc://h/a/b", "sc://h/c"},
      {"//x/y", "sc://h/a/b", "sc://x/y"},
      {"\\c", "sc://h/a/b", "sc://h/a/\\c"},
      {"./x.js?v=1", "ostrel://localhost/dir/index.html", "ostrel://localhost/dir/x.js?v=1"},
      {"x", "about:blank", nullptr},
      {"#f", "about:blank", "about:blank#f"},
      {"d", file, "file:///C:/a/d"},
      {"/x", file, "file:///C:/x"},
      {"..\\..\\..\\z", file, "file:///C:/z"},
      {"//srv/p", file, "file://srv/p"},
      {"?q", file, "file:///C:/a/b?q"},
      {"/D:/x", file, "file:///D:/x"},
      {"x", "file://h/a/b", "file://h/a/x"},
  };
  for (const HrefCase& c : cases) check(c);
}

TEST(Url, Components) {
  auto url = parse_url("HTTPS://us%65r:p%40ss@Example.COM:8443/a/%2F/b?x=1&y#top");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "us%65r");
  EXPECT_EQ(url->password, "p%40ss");
  EXPECT_EQ(url->host, "example.com");
  EXPECT_EQ(url->port, 8443);
  EXPECT_FALSE(url->opaque_path);
  EXPECT_EQ(url->path, "/a/%2F/b");
  EXPECT_EQ(url->query, "x=1&y");
  EXPECT_EQ(url->fragment, "top");
  EXPECT_TRUE(url->special());

  // Absent and empty parts differ.
  url = parse_url("sc:x");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, std::nullopt);
  EXPECT_TRUE(url->opaque_path);
  EXPECT_EQ(url->path, "x");
  EXPECT_EQ(url->query, std::nullopt);
  EXPECT_EQ(url->fragment, std::nullopt);
  url = parse_url("sc://?#");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "");
  EXPECT_EQ(url->path, "");
  EXPECT_EQ(url->query, "");
  EXPECT_EQ(url->fragment, "");
  url = parse_url("file:///x");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "");
  EXPECT_EQ(parse_url("ostrel://localhost:80/")->port, 80);  // no default port for "ostrel"
}

TEST(Url, Origins) {
  struct Case {
    const char* url;
    const char* origin;
  };
  const Case cases[] = {
      {"https://Example.com:443/x?y#z", "https://example.com"},
      {"https://example.com:8443/", "https://example.com:8443"},
      {"http://u:p@h:8080/", "http://h:8080"},
      {"ws://h/", "ws://h"},
      {"wss://h:443/", "wss://h"},
      {"ftp://h:21/", "ftp://h"},
      {"http://[::1]:80/", "http://[::1]"},
      {"http://0x7f.1/", "http://127.0.0.1"},
      {"blob:https://a.b:8443/5d3c", "https://a.b:8443"},
      {"blob:http://a.b/5d3c", "http://a.b"},
      {"blob:ostrel://localhost/5d3c", "null"},
      {"blob:blob:https://a.b/5d3c", "null"},
      {"blob:ftp://a.b/", "null"},
      {"blob:file:///x", "null"},
      {"blob:not a url", "null"},
      {"ostrel://localhost/index.html", "null"},
      {"file:///x", "null"},
      {"about:blank", "null"},
      {"data:,x", "null"},
      {"mailto:x@y", "null"},
  };
  for (const Case& c : cases) {
    auto url = parse_url(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(url->origin(), c.origin) << c.url;
  }
}

TEST(Url, PathSegments) {
  struct Case {
    const char* url;
    std::vector<std::string> segments;
  };
  const Case cases[] = {
      {"http://h/a/b%2Fc/", {"a", "b%2Fc", ""}},
      {"http://h", {""}},
      {"file:///C:/x%20y", {"C:", "x%20y"}},
      {"sc:/.//p", {"", "p"}},
      {"sc://h", {}},
      {"mailto:a/b", {}},  // opaque
  };
  for (const Case& c : cases) EXPECT_EQ(parse_url(c.url)->path_segments(), c.segments) << c.url;
}

TEST(Url, PercentDecode) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"%41%4a%4A", "AJJ"}, {"a%2fb", "a/b"}, {"%", "%"},       {"%4", "%4"},
      {"%4g", "%4g"},       {"%%41", "%A"},   {"100%", "100%"}, {"%00", std::string(1, '\0')},
      {"%FF", "\xFF"},      {"+", "+"},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(Url, FormEncoding) {
  EXPECT_EQ(form_urlencode({{"a b", "c&d=e+f"}, {"\xC3\xA9", "*-._~!'()/?%"}, {"", ""}}),
            "a+b=c%26d%3De%2Bf&%C3%A9=*-._%7E%21%27%28%29%2F%3F%25&=");
  EXPECT_EQ(form_urlencode({}), "");

  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(form_urldecode("a+b=c%26d%3De&&x&=y&%E2%82%AC=%FF&q=a=b&%zz=%&"),
            (Pairs{{"a b", "c&d=e"},
                   {"x", ""},
                   {"", "y"},
                   {"\xE2\x82\xAC", "\xEF\xBF\xBD"},
                   {"q", "a=b"},
                   {"%zz", "%"}}));
  EXPECT_EQ(form_urldecode(""), Pairs{});
  EXPECT_EQ(form_urldecode("%2B=%20+"), (Pairs{{"+", "  "}}));

  Pairs pairs = {{"redirect_uri", "http://127.0.0.1:5000/cb?x=1&y=2"}, {"s p", "\xED\x95\x9C #"}};
  EXPECT_EQ(form_urldecode(form_urlencode(pairs)), pairs);
}

}  // namespace
}  // namespace oz
