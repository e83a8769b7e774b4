/*
 * Checks how decode_invoke turns an invoke message into a request. JSON arguments must parse whole
 * and stay within a bounded nesting depth. A raw-body call instead gets its headers decoded as an
 * object of texts and its bytes read through the callback it carries. Each test walks a table of
 * cases and compares either the decoded request or the exact error text.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/commands.h"
#include "support/json_text.h"

namespace oz {
namespace {

// Writes `depth` opening brackets, then as many closing ones, so nested(3) is "[[[]]]", an array
// nested three deep.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(DecodeInvoke, ArgumentsAreJsonOfBoundedDepth) {
  const std::string refused =
      "invalid args: the arguments are not JSON of a depth up to " + std::to_string(kJsonDepthLimit);
  struct Case {
    std::string args;
    std::string error;  // empty: decoded
  } cases[] = {
      {R"({"lang":"ko"})", ""},
      {"{}", ""},
      {"null", ""},
      {nested(256), ""},
      {nested(257), refused},
      {nested(100000), refused},
      {"\xEF\xBB\xBF{}", refused},
      {"", refused},
      {"{", refused},
      {R"({"a":1} x)", refused},
  };
  for (const auto& c : cases) {
    // The headers are "{}" and the raw flag is false, so only the arguments text is decoded, and
    // "w1" must come back as the request's webview.
    auto request = decode_invoke({"shell_set_language", "{}", c.args, false, {}}, "w1");
    SCOPED_TRACE(c.args.substr(0, 40));
    if (c.error.empty()) {
      ASSERT_TRUE(request.has_value()) << request.error().text;
      EXPECT_EQ(request->name, "shell_set_language");
      EXPECT_EQ(request->webview, "w1");
      EXPECT_EQ(std::get<Json>(request->args), Json::parse(c.args));
    } else {
      ASSERT_FALSE(request.has_value());
      EXPECT_EQ(request.error().text, c.error);
    }
  }
}

TEST(DecodeInvoke, RawBodiesCarryTheirHeadersAndBytes) {
  const std::string bad_headers = "the headers must be an object of texts";
  struct Case {
    std::string headers;
    bool body_readable;
    std::string error;  // empty: decoded
    Headers decoded;
  } cases[] = {
      {R"({"X-Token":"abc","content-type":"x"})", true, "", {{"x-token", "abc"}, {"content-type", "x"}}},
      {"{}", true, ""},
      {R"(["x"])", true, bad_headers},
      {R"({"x-token":1})", true, bad_headers},
      {R"({"x-token":null})", true, bad_headers},
      {"not json", true, bad_headers},
      {nested(300), true, bad_headers},
      {"{}", false, "the body could not be read"},
      // The headers are read before the body.
      {"[]", false, bad_headers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.substr(0, 40));
    // An unreadable body fails here with "gone", yet the request reports its own text, "the body
    // could not be read". A case with bad headers still gets the header error first, as the "[]"
    // case shows.
    auto read_body = [&]() -> Result<SharedBytes> {
      if (!c.body_readable) return unexpected("gone");
      return SharedBytes::from(Bytes{1, 2, 3});
    };
    auto request = decode_invoke({"shell_save_file", c.headers, "ignored", true, read_body}, "main");
    if (!c.error.empty()) {
      ASSERT_FALSE(request.has_value());
      EXPECT_EQ(request.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(request.has_value()) << request.error().text;
    const auto& raw = std::get<RawBody>(request->args);
    EXPECT_EQ(raw.bytes.size, 3u);
    // Header names come back lower-cased, so the first case's "X-Token" becomes "x-token", while
    // the values are kept as sent.
    EXPECT_EQ(raw.headers, c.decoded);
  }
}

}  // namespace
}  // namespace oz
